// Test keys kept as PEM files in a folder of the build.
#include "testing/support/CachedKeys.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace Orv::Testing {
namespace {

std::shared_ptr<EVP_PKEY> Wrap(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The key stored at the path, when the file holds an RSA key of the size asked for.
std::shared_ptr<EVP_PKEY> Read(const std::string& path, unsigned bits) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    auto key = Wrap(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != static_cast<int>(bits))
        return nullptr;
    return key;
}

std::shared_ptr<EVP_PKEY> Generate(unsigned bits) {
    auto key = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key;
}

// Writes the key under a temporary name beside the path and renames it into place.
bool Store(const std::string& path, EVP_PKEY* key) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    const bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// An exclusive lock on a file for this object's lifetime (released by the system when the process ends).
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

std::string KeyPath(const std::string& folder, const std::string& label, unsigned bits) {
    return folder + "/" + label + "-rsa" + std::to_string(bits) + ".pem";
}

// The key at the path, made and stored when missing. False in stored when it could not be kept.
std::shared_ptr<EVP_PKEY> Load(const std::string& folder, const std::string& path, unsigned bits,
                               bool& stored) {
    stored = true;
    if (auto key = Read(path, bits)) return key;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
    const FileLock lock(path + ".lock");
    if (auto key = Read(path, bits)) return key;  // another process made it while this one waited
    auto key = Generate(bits);
    stored = Store(path, key.get());
    return key;
}

std::mutex& ProcessLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string TestKeyFolder() {
    if (const char* folder = std::getenv("ORV_TEST_KEY_DIR"); folder != nullptr && *folder != '\0')
        return folder;
#ifdef ORV_TEST_KEY_DEFAULT_DIR
    return ORV_TEST_KEY_DEFAULT_DIR;
#else
    return {};
#endif
}

std::shared_ptr<EVP_PKEY> CachedRsaKey(const std::string& label, unsigned bits) {
    const std::string folder = TestKeyFolder();
    if (folder.empty()) return Generate(bits);
    std::lock_guard guard(ProcessLock());
    bool stored = false;
    return Load(folder, KeyPath(folder, label, bits), bits, stored);
}

std::string CachedRsaKeyFile(const std::string& label, unsigned bits) {
    const std::string folder = TestKeyFolder();
    if (folder.empty()) throw std::runtime_error("no folder for test keys (ORV_TEST_KEY_DIR)");
    std::lock_guard guard(ProcessLock());
    const std::string path = KeyPath(folder, label, bits);
    bool stored = false;
    Load(folder, path, bits, stored);
    if (!stored) throw std::runtime_error("test key could not be stored in " + folder);
    return path;
}

}  // namespace Orv::Testing
