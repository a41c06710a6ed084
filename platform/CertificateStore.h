// Per-user certificate stores ("MY", "CA", "ROOT") kept as files: one folder per store under the user's local
// application data ("ORV/Vestrima Middleware/certstore/<NAME>/"), one DER file and one properties file per
// certificate, both named by the certificate's SHA-1 thumbprint. Several processes share a store: every
// change takes an exclusive flock on the store's lock file, every read a shared one, and files are replaced
// by rename, so a reader never sees half a file. Failures return false or null and leave a CryptoAPI-style
// code in GetLastStoreError().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Orv::Middleware::Platform {

// Codes left in GetLastStoreError(), with the values CryptoAPI and Win32 give them.
namespace StoreError {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t FileNotFound = 2;          // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t AccessDenied = 5;          // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t InvalidParameter = 87;     // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t NotFound = 0x80092004;     // CRYPT_E_NOT_FOUND
inline constexpr std::uint32_t Exists = 0x80092005;       // CRYPT_E_EXISTS
inline constexpr std::uint32_t BadEncoding = 0x8009310B;  // CRYPT_E_ASN1_BADTAG
inline constexpr std::uint32_t WriteFault = 29;           // ERROR_WRITE_FAULT
inline constexpr std::uint32_t LockTimeout = 1460;        // ERROR_TIMEOUT: another process holds the store
}  // namespace StoreError

std::uint32_t GetLastStoreError();

// Which properties a certificate in a store can carry.
enum class CertificateProperty { FriendlyName, KeyProviderInfo };

// Where a certificate's private key lives, as the smart-card provider names it. Texts are UTF-8.
struct KeyProviderInfo {
    std::string containerName;
    std::string providerName;
    std::uint32_t providerType = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 0;
};

// One certificate of a store, as an enumeration saw it. It stays usable after the store file has gone.
class StoreCertificate {
public:
    StoreCertificate(std::string thumbprint, std::vector<std::uint8_t> der, bool readOnly);

    // The SHA-1 of the DER bytes as 40 upper-case hexadecimal digits; also the name of its files.
    const std::string& GetThumbprint() const { return thumbprint_; }
    const std::vector<std::uint8_t>& GetEncoded() const { return der_; }
    // Entries of the system CA bundle in "ROOT" can be neither changed nor deleted.
    bool IsReadOnly() const { return readOnly_; }
    // The subject as relative names in encoded order, each "<short name>=<value>", joined by ", " (values
    // holding separators are quoted with '"'); empty when the subject cannot be read.
    std::string GetSubjectName() const;

private:
    std::string thumbprint_;
    std::vector<std::uint8_t> der_;
    bool readOnly_;
};

enum class AddDisposition {
    New,              // fails with StoreError::Exists when the certificate is there already
    UseExisting,      // keeps the stored certificate and its properties
    ReplaceExisting,  // writes the certificate again and drops its properties
};

class CertificateStore {
public:
    // Store names are 1 to 32 letters, digits, '_' or '-' and compare without case ("my" is "MY"); any other
    // name fails with StoreError::InvalidParameter, so no name reaches outside the store folder.
    static bool IsValidStoreName(const std::string& name);

    // The store of the current thread's store user: the user a thread impersonates (SetThreadStoreRoot), else
    // the process's own user (GetOwnStoreRoot: under $HOME, never $XDG_DATA_HOME, so that every program finds
    // the same store). A user's stores always exist, as a user's system stores do: the store folder and the
    // user's data folder are created when missing; opening fails only when they cannot be made. The data
    // folder may be a link of the thread's file identity to a folder of its own; a link or a folder of
    // another user is refused (StoreError::AccessDenied).
    static std::unique_ptr<CertificateStore> OpenCurrentUser(const std::string& name);
    // A store under an existing local-data folder (StoreError::FileNotFound otherwise); "ROOT" adds the
    // entries of `systemBundle` (PEM). The folders below the local-data folder must belong to the thread's
    // file identity and be writable by nobody else (StoreError::AccessDenied otherwise).
    static std::unique_ptr<CertificateStore> OpenInFolder(
        const std::string& localAppData, const std::string& name,
        const std::string& systemBundle = DefaultSystemBundle);

    static constexpr const char* DefaultSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

    // How long an operation waits for a store's lock before it fails with StoreError::LockTimeout (5 s; tests
    // shorten it). Process-wide.
    static void SetLockWait(std::chrono::milliseconds wait);

    // While it lives, the lock waits of the calling thread also end (StoreError::LockTimeout) once `cancel`
    // is set, within a few tens of milliseconds: a program that stops does not sit out the whole wait.
    class ScopedLockWaitCancel {
    public:
        explicit ScopedLockWaitCancel(const std::atomic<bool>& cancel);
        ~ScopedLockWaitCancel();
        ScopedLockWaitCancel(const ScopedLockWaitCancel&) = delete;
        ScopedLockWaitCancel& operator=(const ScopedLockWaitCancel&) = delete;

    private:
        const std::atomic<bool>* previous_;
    };

    // The store's exclusive lock, held while the object lives: work that decides on what the store holds and
    // then changes it (delete what is no longer wanted) is not overtaken by another process's change in
    // between. It is waited for as every change waits (SetLockWait, ScopedLockWaitCancel); IsHeld() is false
    // when it could not be had, with the reason in GetLastStoreError(). Meanwhile the calling thread's own
    // operations on this store work under it; other threads and processes wait. Lives on one thread and not
    // longer than its store.
    class ExclusiveLock {
    public:
        ~ExclusiveLock();
        ExclusiveLock(const ExclusiveLock&) = delete;
        ExclusiveLock& operator=(const ExclusiveLock&) = delete;
        bool IsHeld() const { return fd_ >= 0; }

    private:
        friend class CertificateStore;
        explicit ExclusiveLock(const std::string& folder);
        int fd_ = -1;
        const std::string* previous_ = nullptr;
    };
    std::unique_ptr<ExclusiveLock> HoldExclusiveLock() const;

    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    const std::string& GetFolder() const { return folder_; }

    // A snapshot of the certificates in the store now, in thumbprint order (then the system bundle's, for
    // "ROOT"); changes made while a caller walks it do not disturb the walk. Files that are not regular
    // files, or whose bytes do not match their name, are left out. When the store's lock cannot be had the
    // list is empty and GetLastStoreError() is StoreError::LockTimeout: a caller that acts on what is missing
    // (a deletion) checks it; a complete walk leaves StoreError::Success.
    std::vector<std::shared_ptr<StoreCertificate>> Enumerate() const;

    // Stores DER bytes; null with StoreError::BadEncoding when they are not one certificate. A damaged file
    // under the certificate's name is replaced, whatever the disposition.
    std::shared_ptr<StoreCertificate> AddEncodedCertificate(const std::vector<std::uint8_t>& der,
                                                            AddDisposition disposition);
    // Removes the certificate's files; StoreError::NotFound when they are gone already.
    bool DeleteCertificate(const StoreCertificate& certificate);

    // Read from the store at the time of the call. StoreError::NotFound when the property is not set or the
    // certificate has left the store.
    std::optional<std::string> GetFriendlyName(const StoreCertificate& certificate) const;
    std::optional<KeyProviderInfo> GetKeyProviderInfo(const StoreCertificate& certificate) const;
    // Empty values remove the property. StoreError::NotFound when the certificate has left the store.
    bool SetFriendlyName(const StoreCertificate& certificate, const std::string& name);
    bool SetKeyProviderInfo(const StoreCertificate& certificate, const std::optional<KeyProviderInfo>& info);

private:
    CertificateStore(std::string folder, std::string name, std::string systemBundle);
    struct Properties;
    std::optional<Properties> ReadProperties(const StoreCertificate& certificate) const;
    bool ChangeProperties(const StoreCertificate& certificate,
                          const std::function<void(Properties&)>& change);

    std::string folder_;
    std::string name_;
    std::string systemBundle_;
};

// The local-data folder whose stores OpenCurrentUser uses on the calling thread; impersonation sets it for
// the impersonated user and clears it on revert. Empty: the process's own folder (Local AppData).
void SetThreadStoreRoot(std::optional<std::string> localAppData);
std::optional<std::string> GetThreadStoreRoot();

}  // namespace Orv::Middleware::Platform
