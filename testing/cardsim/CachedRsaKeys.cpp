// Test keys kept as PEM files in a folder of the build.
#include "testing/cardsim/CachedRsaKeys.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Orv::CardSim {
namespace {

// Returns a private RSA key for a label, from its PEM file if that can be read, else newly
// generated and then stored. Storing is best effort: a failure is silent and the caller still gets
// the key. Nothing is kept in memory, so without a folder each call generates another key.
std::string KeyFolder() {
    if (const char* folder = std::getenv("ORV_CARDSIM_KEY_DIR"); folder != nullptr && *folder != '\0')
        return folder;
#ifdef ORV_CARDSIM_DEFAULT_KEY_DIR
    return ORV_CARDSIM_DEFAULT_KEY_DIR;
#else
    return {};
#endif
}

std::shared_ptr<EVP_PKEY> Wrap(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::shared_ptr<EVP_PKEY> Read(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // An unparsable file counts as a missing one, so the caller generates a key and replaces it.
    return key != nullptr ? Wrap(key) : nullptr;
}

void Store(const std::string& folder, const std::string& path, EVP_PKEY* key) {
    ::mkdir(folder.c_str(), 0700);
    // The temporary file lies beside the target because rename replaces atomically only within one
    // file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return;
    }
    const bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed in every case and a failed flush prevents the
    // rename.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

}  // namespace

std::shared_ptr<EVP_PKEY> CachedRsaKey(const std::string& label) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    const std::string folder = KeyFolder();
    const std::string path = folder.empty() ? std::string() : folder + "/" + label + ".pem";
    if (!path.empty()) {
        if (auto key = Read(path)) return key;
    }
    // The cast matters: the bit count is a variadic argument that is read as size_t.
    auto key = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!key) throw std::runtime_error("RSA key generation failed");
    if (!path.empty()) Store(folder, path, key.get());
    return key;
}

}  // namespace Orv::CardSim
