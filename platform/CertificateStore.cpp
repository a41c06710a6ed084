// The file-backed certificate stores: the folder layout, the flock discipline and the properties file.
#include "platform/CertificateStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/ShellFolders.h"

namespace Orv::Middleware::Platform {

namespace {

thread_local std::uint32_t t_lastError = StoreError::Success;
thread_local std::optional<std::string> t_storeRoot;
// The stop flag that ends the calling thread's lock waits early (ScopedLockWaitCancel); null: none.
thread_local const std::atomic<bool>* t_lockWaitCancel = nullptr;
// The folder of the store whose exclusive lock the calling thread holds (ExclusiveLock); null: none.
thread_local const std::string* t_heldLockFolder = nullptr;

constexpr const char* kStoresFolder = "/ORV/Vestrima Middleware/certstore/";
constexpr std::size_t kMaxStoreNameLength = 32;
constexpr std::size_t kMaxFileSize = 1 << 20;  // larger store files are not certificates of ours

std::atomic<std::chrono::milliseconds::rep> g_lockWaitMilliseconds{5000};

bool Fail(std::uint32_t code) {
    t_lastError = code;
    return false;
}

std::uint32_t FromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return StoreError::FileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return StoreError::AccessDenied;
        default:
            return StoreError::WriteFault;
    }
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string Thumbprint(const std::vector<std::uint8_t>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    char text[2 * EVP_MAX_MD_SIZE + 1];
    if (OPENSSL_buf2hexstr_ex(text, sizeof text, nullptr, digest, length, '\0') != 1) return {};
    return text;
}

bool IsThumbprintFileName(const std::string& name, std::string& thumbprint) {
    if (name.size() != 44 || name.compare(40, 4, ".der") != 0) return false;
    for (std::size_t i = 0; i < 40; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    thumbprint = name.substr(0, 40);
    return true;
}

// Reads a regular file without following a link; nullopt (and the code) when it cannot.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
    // Not blocking: a FIFO or a device planted under a store name would hold the caller, and the store's
    // lock, until someone else opened its other end. Whatever is not a regular file is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        t_lastError = errno == ELOOP ? StoreError::AccessDenied : FromErrno(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kMaxFileSize) {
        close(fd);
        t_lastError = StoreError::AccessDenied;
        return std::nullopt;
    }
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            t_lastError = FromErrno(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        data.insert(data.end(), buffer, buffer + got);
        if (data.size() > kMaxFileSize) break;
    }
    close(fd);
    return data;
}

// Writes the whole file beside its final name, flushes it to the disk and renames it into place, so that
// after a crash the name holds either the old content or the whole new one.
bool WriteFileAtomically(const std::string& folder, const std::string& fileName, const std::string& content) {
    std::string temporary = folder + "/.tmp-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Fail(FromErrno(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t put = write(fd, content.data() + written, content.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            const int error = errno;
            close(fd);
            unlink(temporary.c_str());
            return Fail(FromErrno(error));
        }
        written += static_cast<std::size_t>(put);
    }
    if (fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return Fail(FromErrno(error));
    }
    if (close(fd) != 0 || rename(temporary.c_str(), (folder + "/" + fileName).c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return Fail(FromErrno(error));
    }
    return true;
}

bool CreateFolders(const std::string& path) {
    std::string partial;
    std::size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(FromErrno(errno));
    }
    return true;
}

bool MakeFolders(const std::string& path) {
    if (!CreateFolders(path)) return false;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return Fail(FromErrno(errno));
    if (!S_ISDIR(info.st_mode)) return Fail(StoreError::AccessDenied);
    return true;
}

// The user the calling thread's file accesses act as: its file identity while it impersonates a user.
uid_t FileOwner() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// The user's local-data folder may be a link the user made (dotfile managers link ~/.local/share elsewhere).
// Opened with that user's rights, such a link is followed when it belongs to the thread's file identity and
// leads to a folder of that user; a link of another user, or one leading to another user's folder, is
// refused, since its owner could swap the store beneath it.
bool CheckLocalDataFolder(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return Fail(FromErrno(errno));
    if (S_ISDIR(info.st_mode)) return true;
    const uid_t owner = FileOwner();
    if (!S_ISLNK(info.st_mode) || info.st_uid != owner) return Fail(StoreError::AccessDenied);
    if (stat(path.c_str(), &info) != 0) return Fail(FromErrno(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != owner) return Fail(StoreError::AccessDenied);
    return true;
}

// Every folder below `base` on the way to `folder` must be a folder (not a link) of the thread's file
// identity that nobody else can write to: another user who could rename or replace one could feed the store
// certificates or take its lock.
bool CheckFoldersBelow(const std::string& base, const std::string& folder) {
    const uid_t owner = FileOwner();
    for (std::size_t position = base.size(); position != std::string::npos;) {
        position = folder.find('/', position + 1);
        const std::string partial = folder.substr(0, position);
        if (partial.size() <= base.size() || partial.back() == '/') continue;
        struct stat info {};
        if (lstat(partial.c_str(), &info) != 0) return Fail(FromErrno(errno));
        if (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return Fail(StoreError::AccessDenied);
    }
    return true;
}

// Takes an flock on the store's lock file; the open file (closing it releases the lock), or -1 with the
// reason in t_lastError. Whoever can open the lock file can hold the lock, so the wait is bounded: after the
// store's lock wait the lock fails with StoreError::LockTimeout.
int AcquireStoreLock(const std::string& folder, bool exclusive) {
    int fd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        t_lastError = FromErrno(errno);
        return -1;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitMilliseconds.load());
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        const bool cancelled = t_lockWaitCancel != nullptr && t_lockWaitCancel->load();
        if (error == EWOULDBLOCK && !cancelled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            continue;
        }
        t_lastError = error == EWOULDBLOCK ? StoreError::LockTimeout : FromErrno(error);
        close(fd);
        return -1;
    }
    return fd;
}

// The store's lock for one operation, for the life of the object; nothing to take when the calling thread
// holds the store's exclusive lock already.
class StoreLock {
public:
    StoreLock(const std::string& folder, bool exclusive)
        : reentered_(t_heldLockFolder != nullptr && *t_heldLockFolder == folder),
          fd_(reentered_ ? -1 : AcquireStoreLock(folder, exclusive)) {}
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool Held() const { return reentered_ || fd_ >= 0; }

private:
    const bool reentered_;
    const int fd_;
};

bool FileExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Values are one line each: '%', control characters and DEL are written as %XX.
std::string Escape(const std::string& value) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Unescape(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
            HexValue(value[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::uint32_t ParseNumber(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || value > 0xFFFFFFFFul) return 0;
    return static_cast<std::uint32_t>(value);
}

std::string Utf8Value(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string ShortName(const ASN1_OBJECT* object) {
    switch (OBJ_obj2nid(object)) {
        case NID_stateOrProvinceName:
            return "S";
        case NID_pkcs9_emailAddress:
            return "E";
        case NID_givenName:
            return "G";
        case NID_serialNumber:
            return "SERIALNUMBER";
        case NID_undef: {
            char oid[128];
            OBJ_obj2txt(oid, sizeof oid, object, 1);
            return std::string("OID.") + oid;
        }
        default:
            return OBJ_nid2sn(OBJ_obj2nid(object));
    }
}

std::string QuoteIfNeeded(const std::string& value) {
    const bool needsQuotes = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                             value.find_first_of(",+=\"\n\r<>#;") != std::string::npos;
    if (!needsQuotes) return value;
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

using BundleEntries = std::vector<std::shared_ptr<StoreCertificate>>;

// The certificates of a PEM bundle, each once, in file order; none when the file cannot be read.
BundleEntries ParseBundle(const std::vector<std::uint8_t>& pem) {
    BundleEntries entries;
    std::set<std::string> seen;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x509) break;
        unsigned char* out = nullptr;
        const int length = i2d_X509(x509.get(), &out);
        if (length <= 0) continue;
        std::vector<std::uint8_t> der(out, out + length);
        OPENSSL_free(out);
        std::string thumbprint = Thumbprint(der);
        if (!seen.insert(thumbprint).second) continue;
        entries.push_back(std::make_shared<StoreCertificate>(std::move(thumbprint), std::move(der), true));
    }
    return entries;
}

// The system bundle's certificates. Parsing the bundle costs far more than a look at its status, and every
// walk of "ROOT" needs it, so it is read once and again only when the file changed: another file under the
// name, or another size, modification or change time. Its entries cannot be changed, so every caller shares
// them.
std::shared_ptr<const BundleEntries> SystemBundleEntries(const std::string& path) {
    struct Read {
        struct stat status {};
        std::shared_ptr<const BundleEntries> entries;
    };
    static std::mutex mutex;
    static std::map<std::string, Read> cache;
    const auto same = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    static const auto none = std::make_shared<const BundleEntries>();

    std::lock_guard<std::mutex> lock(mutex);
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        cache.erase(path);
        return none;
    }
    if (const auto found = cache.find(path); found != cache.end() && same(found->second.status, now))
        return found->second.entries;

    // What is parsed and the status kept are those of one opened file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return none;
    Read read;
    std::vector<std::uint8_t> pem;
    bool complete = fstat(fd, &read.status) == 0 && S_ISREG(read.status.st_mode);
    std::uint8_t buffer[16384];
    while (complete) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        pem.insert(pem.end(), buffer, buffer + got);
    }
    close(fd);
    read.entries = std::make_shared<const BundleEntries>(ParseBundle(pem));
    // A file that could not be read whole is read again next time.
    if (complete) cache[path] = read;
    return read.entries;
}

}  // namespace

std::uint32_t GetLastStoreError() { return t_lastError; }

void CertificateStore::SetLockWait(std::chrono::milliseconds wait) { g_lockWaitMilliseconds = wait.count(); }

CertificateStore::ScopedLockWaitCancel::ScopedLockWaitCancel(const std::atomic<bool>& cancel)
    : previous_(t_lockWaitCancel) {
    t_lockWaitCancel = &cancel;
}

CertificateStore::ScopedLockWaitCancel::~ScopedLockWaitCancel() { t_lockWaitCancel = previous_; }

void SetThreadStoreRoot(std::optional<std::string> localAppData) { t_storeRoot = std::move(localAppData); }
std::optional<std::string> GetThreadStoreRoot() { return t_storeRoot; }

StoreCertificate::StoreCertificate(std::string thumbprint, std::vector<std::uint8_t> der, bool readOnly)
    : thumbprint_(std::move(thumbprint)), der_(std::move(der)), readOnly_(readOnly) {}

std::string StoreCertificate::GetSubjectName() const {
    const unsigned char* p = der_.data();
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    if (!x509) return {};
    const X509_NAME* subject = X509_get_subject_name(x509.get());
    std::string text;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) text += set == previousSet ? " + " : ", ";
        previousSet = set;
        text += ShortName(X509_NAME_ENTRY_get_object(entry)) + "=" +
                QuoteIfNeeded(Utf8Value(X509_NAME_ENTRY_get_data(entry)));
    }
    return text;
}

struct CertificateStore::Properties {
    std::optional<std::string> friendlyName;
    std::optional<KeyProviderInfo> keyProvider;

    static Properties Parse(const std::vector<std::uint8_t>& bytes) {
        Properties properties;
        std::map<std::string, std::string> values;
        std::string content(bytes.begin(), bytes.end());
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string line = content.substr(start, end - start);
            if (const auto equals = line.find('='); equals != std::string::npos)
                values[line.substr(0, equals)] = Unescape(line.substr(equals + 1));
            start = end + 1;
        }
        if (auto found = values.find("FriendlyName"); found != values.end())
            properties.friendlyName = found->second;
        if (values.count("KeyProvider.Container") != 0 || values.count("KeyProvider.Provider") != 0) {
            KeyProviderInfo info;
            info.containerName = values["KeyProvider.Container"];
            info.providerName = values["KeyProvider.Provider"];
            info.providerType = ParseNumber(values["KeyProvider.ProviderType"]);
            info.flags = ParseNumber(values["KeyProvider.Flags"]);
            info.keySpec = ParseNumber(values["KeyProvider.KeySpec"]);
            properties.keyProvider = info;
        }
        return properties;
    }

    std::string Format() const {
        std::string out;
        if (friendlyName) out += "FriendlyName=" + Escape(*friendlyName) + "\n";
        if (keyProvider) {
            out += "KeyProvider.Container=" + Escape(keyProvider->containerName) + "\n";
            out += "KeyProvider.Provider=" + Escape(keyProvider->providerName) + "\n";
            out += "KeyProvider.ProviderType=" + std::to_string(keyProvider->providerType) + "\n";
            out += "KeyProvider.Flags=" + std::to_string(keyProvider->flags) + "\n";
            out += "KeyProvider.KeySpec=" + std::to_string(keyProvider->keySpec) + "\n";
        }
        return out;
    }
};

bool CertificateStore::IsValidStoreName(const std::string& name) {
    if (name.empty() || name.size() > kMaxStoreNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

std::unique_ptr<CertificateStore> CertificateStore::OpenCurrentUser(const std::string& name) {
    std::optional<std::string> root = GetThreadStoreRoot();
    if (!root) root = GetOwnStoreRoot();
    if (!root || root->empty() || root->front() != '/') {
        Fail(StoreError::FileNotFound);
        return nullptr;
    }
    // The user's data folder may not exist yet; made with the thread's file identity, it belongs to that
    // user.
    if (!IsValidStoreName(name)) {
        Fail(StoreError::InvalidParameter);
        return nullptr;
    }
    if (!CreateFolders(*root) || !CheckLocalDataFolder(*root)) return nullptr;
    return OpenInFolder(*root, name);
}

std::unique_ptr<CertificateStore> CertificateStore::OpenInFolder(const std::string& localAppData,
                                                                 const std::string& name,
                                                                 const std::string& systemBundle) {
    if (!IsValidStoreName(name) || localAppData.empty() || localAppData.front() != '/') {
        Fail(StoreError::InvalidParameter);
        return nullptr;
    }
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    struct stat info {};
    if (stat(localAppData.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Fail(StoreError::FileNotFound);
        return nullptr;
    }
    std::string folder = localAppData + kStoresFolder + upper;
    if (!MakeFolders(folder) || !CheckFoldersBelow(localAppData, folder)) return nullptr;
    t_lastError = StoreError::Success;
    return std::unique_ptr<CertificateStore>(
        new CertificateStore(std::move(folder), upper, upper == "ROOT" ? systemBundle : std::string()));
}

CertificateStore::CertificateStore(std::string folder, std::string name, std::string systemBundle)
    : folder_(std::move(folder)), name_(std::move(name)), systemBundle_(std::move(systemBundle)) {}

CertificateStore::~CertificateStore() = default;

CertificateStore::ExclusiveLock::ExclusiveLock(const std::string& folder) {
    if (t_heldLockFolder != nullptr && *t_heldLockFolder == folder) {
        t_lastError = StoreError::InvalidParameter;  // held already by this thread
        return;
    }
    fd_ = AcquireStoreLock(folder, true);
    if (fd_ < 0) return;
    previous_ = t_heldLockFolder;
    t_heldLockFolder = &folder;
    t_lastError = StoreError::Success;
}

CertificateStore::ExclusiveLock::~ExclusiveLock() {
    if (fd_ < 0) return;
    t_heldLockFolder = previous_;
    close(fd_);
}

std::unique_ptr<CertificateStore::ExclusiveLock> CertificateStore::HoldExclusiveLock() const {
    return std::unique_ptr<ExclusiveLock>(new ExclusiveLock(folder_));
}

std::vector<std::shared_ptr<StoreCertificate>> CertificateStore::Enumerate() const {
    std::vector<std::shared_ptr<StoreCertificate>> result;
    std::set<std::string> seen;
    {
        StoreLock lock(folder_, false);
        if (!lock.Held()) return result;
        std::vector<std::string> thumbprints;
        if (DIR* dir = opendir(folder_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                std::string thumbprint;
                if (IsThumbprintFileName(entry->d_name, thumbprint)) thumbprints.push_back(thumbprint);
            }
            closedir(dir);
        }
        std::sort(thumbprints.begin(), thumbprints.end());
        for (const std::string& thumbprint : thumbprints) {
            auto der = ReadFile(folder_ + "/" + thumbprint + ".der");
            // A file whose bytes do not match its name was not written by a store: leave it out.
            if (!der || Thumbprint(*der) != thumbprint) continue;
            seen.insert(thumbprint);
            result.push_back(std::make_shared<StoreCertificate>(thumbprint, std::move(*der), false));
        }
    }
    if (!systemBundle_.empty()) {
        // Held for the walk: another thread may replace the cached entries meanwhile.
        const std::shared_ptr<const BundleEntries> bundle = SystemBundleEntries(systemBundle_);
        for (const auto& entry : *bundle)
            if (seen.insert(entry->GetThumbprint()).second) result.push_back(entry);
    }
    t_lastError = StoreError::Success;
    return result;
}

std::shared_ptr<StoreCertificate> CertificateStore::AddEncodedCertificate(
    const std::vector<std::uint8_t>& der, AddDisposition disposition) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (der.empty() || !x509 || p != der.data() + der.size()) {
        Fail(StoreError::BadEncoding);
        return nullptr;
    }
    std::string thumbprint = Thumbprint(der);
    StoreLock lock(folder_, true);
    if (!lock.Held()) return nullptr;
    const std::string derName = thumbprint + ".der";
    if (FileExists(folder_ + "/" + derName)) {
        // A file under the certificate's name that does not hold its bytes (cut short, overwritten) is not
        // the certificate: enumerations leave it out, so it is written anew whatever the disposition.
        const auto stored = ReadFile(folder_ + "/" + derName);
        const bool intact = stored && *stored == der;
        if (intact && disposition == AddDisposition::New) {
            Fail(StoreError::Exists);
            return nullptr;
        }
        if (intact && disposition == AddDisposition::UseExisting) {
            t_lastError = StoreError::Success;
            return std::make_shared<StoreCertificate>(thumbprint, der, false);
        }
        if (disposition == AddDisposition::ReplaceExisting)
            unlink((folder_ + "/" + thumbprint + ".properties").c_str());
    }
    if (!WriteFileAtomically(folder_, derName, std::string(der.begin(), der.end()))) return nullptr;
    t_lastError = StoreError::Success;
    return std::make_shared<StoreCertificate>(std::move(thumbprint), der, false);
}

bool CertificateStore::DeleteCertificate(const StoreCertificate& certificate) {
    if (certificate.IsReadOnly()) return Fail(StoreError::AccessDenied);
    StoreLock lock(folder_, true);
    if (!lock.Held()) return false;
    const std::string base = folder_ + "/" + certificate.GetThumbprint();
    if (unlink((base + ".der").c_str()) != 0)
        return Fail(errno == ENOENT ? StoreError::NotFound : FromErrno(errno));
    unlink((base + ".properties").c_str());
    t_lastError = StoreError::Success;
    return true;
}

std::optional<CertificateStore::Properties> CertificateStore::ReadProperties(
    const StoreCertificate& certificate) const {
    if (certificate.IsReadOnly()) {
        Fail(StoreError::NotFound);
        return std::nullopt;
    }
    const std::string base = folder_ + "/" + certificate.GetThumbprint();
    if (!FileExists(base + ".der")) {
        Fail(StoreError::NotFound);
        return std::nullopt;
    }
    if (!FileExists(base + ".properties")) return Properties{};
    auto bytes = ReadFile(base + ".properties");
    if (!bytes) return std::nullopt;
    return Properties::Parse(*bytes);
}

bool CertificateStore::ChangeProperties(const StoreCertificate& certificate,
                                        const std::function<void(Properties&)>& change) {
    if (certificate.IsReadOnly()) return Fail(StoreError::AccessDenied);
    StoreLock lock(folder_, true);
    if (!lock.Held()) return false;
    std::optional<Properties> properties = ReadProperties(certificate);
    if (!properties) return false;
    change(*properties);
    const std::string fileName = certificate.GetThumbprint() + ".properties";
    const std::string content = properties->Format();
    if (content.empty()) {
        if (unlink((folder_ + "/" + fileName).c_str()) != 0 && errno != ENOENT) return Fail(FromErrno(errno));
    } else if (!WriteFileAtomically(folder_, fileName, content)) {
        return false;
    }
    t_lastError = StoreError::Success;
    return true;
}

std::optional<std::string> CertificateStore::GetFriendlyName(const StoreCertificate& certificate) const {
    StoreLock lock(folder_, false);
    if (!lock.Held()) return std::nullopt;
    std::optional<Properties> properties = ReadProperties(certificate);
    if (!properties) return std::nullopt;
    if (!properties->friendlyName) {
        Fail(StoreError::NotFound);
        return std::nullopt;
    }
    t_lastError = StoreError::Success;
    return properties->friendlyName;
}

std::optional<KeyProviderInfo> CertificateStore::GetKeyProviderInfo(
    const StoreCertificate& certificate) const {
    StoreLock lock(folder_, false);
    if (!lock.Held()) return std::nullopt;
    std::optional<Properties> properties = ReadProperties(certificate);
    if (!properties) return std::nullopt;
    if (!properties->keyProvider) {
        Fail(StoreError::NotFound);
        return std::nullopt;
    }
    t_lastError = StoreError::Success;
    return properties->keyProvider;
}

bool CertificateStore::SetFriendlyName(const StoreCertificate& certificate, const std::string& name) {
    return ChangeProperties(certificate, [&name](Properties& properties) {
        properties.friendlyName = name.empty() ? std::nullopt : std::optional<std::string>(name);
    });
}

bool CertificateStore::SetKeyProviderInfo(const StoreCertificate& certificate,
                                          const std::optional<KeyProviderInfo>& info) {
    return ChangeProperties(certificate, [&info](Properties& properties) { properties.keyProvider = info; });
}

}  // namespace Orv::Middleware::Platform
