// Fetches the OpenSSL algorithms of the crypto helpers once per process. Single DES lives in OpenSSL 3's
// legacy provider, which is loaded into a library context of our own so that the process-wide default context
// stays as the application configured it.
#include "terminal/OpenSslAlgorithms.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal::OpenSsl {
namespace {

// Derived from the last enumerator: Aes256Cbc is 11, so there are 12 slots. A cipher added after
// it must take its place here, or its id would index past the arrays.
constexpr std::size_t CipherCount = static_cast<std::size_t>(CipherId::Aes256Cbc) + 1;
constexpr std::size_t DigestCount = static_cast<std::size_t>(DigestId::Md5) + 1;

// Indexed by CipherId, so the order must follow the enumeration exactly; a swapped pair would
// fetch the wrong cipher without any error.
constexpr std::array<const char*, CipherCount> CipherNames = {
    "DES-ECB",     "DES-CBC",     "DES-EDE-ECB", "DES-EDE-CBC", "DES-EDE3-ECB", "DES-EDE3-CBC",
    "AES-128-ECB", "AES-128-CBC", "AES-192-ECB", "AES-192-CBC", "AES-256-ECB",  "AES-256-CBC",
};
constexpr std::array<const char*, DigestCount> DigestNames = {"SHA1", "SHA256", "SHA384", "SHA512", "MD5"};

bool IsSingleDes(CipherId id) { return id == CipherId::DesEcb || id == CipherId::DesCbc; }

// Owns one reference per filled slot from construction until process exit. After the constructor
// nothing changes, so callers on several threads can read the slots without a lock.
class Algorithms {
public:
    static const Algorithms& Instance() {
        // Initialization of a function-local static is thread-safe: the first caller does all the
        // fetching while concurrent callers wait for it.
        static const Algorithms instance;
        return instance;
    }

    const EVP_CIPHER* Cipher(CipherId id) const { return ciphers_[static_cast<std::size_t>(id)]; }
    const EVP_MD* Digest(DigestId id) const { return digests_[static_cast<std::size_t>(id)]; }
    // True when single DES could not be loaded and runs as three-key triple DES with K1 = K2 = K3, which
    // gives the same result.
    bool SingleDesEmulated() const { return singleDesEmulated_; }

    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;

private:
    Algorithms() {
        for (std::size_t i = 0; i < CipherCount; ++i) {
            // The single DES slots stay null here and are filled below, from the legacy provider
            // or by a substitute.
            if (!IsSingleDes(static_cast<CipherId>(i)))
                ciphers_[i] = EVP_CIPHER_fetch(nullptr, CipherNames[i], nullptr);
        }
        for (std::size_t i = 0; i < DigestCount; ++i)
            digests_[i] = EVP_MD_fetch(nullptr, DigestNames[i], nullptr);

        legacyContext_ = OSSL_LIB_CTX_new();
        if (legacyContext_ != nullptr) {
            legacy_ = OSSL_PROVIDER_load(legacyContext_, "legacy");
            // Loading a provider explicitly turns off OpenSSL's automatic loading of the default
            // one in that context, so it is loaded by hand.
            default_ = OSSL_PROVIDER_load(legacyContext_, "default");
        }
        for (CipherId id : {CipherId::DesEcb, CipherId::DesCbc}) {
            auto i = static_cast<std::size_t>(id);
            if (legacy_ != nullptr) ciphers_[i] = EVP_CIPHER_fetch(legacyContext_, CipherNames[i], nullptr);
        }
        // Slots 0 and 1 are DesEcb and DesCbc. One missing mode moves both to the substitute,
        // because the single flag tells NewKeyedContext how to lay out the key for either.
        if (ciphers_[0] == nullptr || ciphers_[1] == nullptr) {
            singleDesEmulated_ = true;
            for (auto [des, ede3] : {std::pair{CipherId::DesEcb, CipherId::DesEde3Ecb},
                                     std::pair{CipherId::DesCbc, CipherId::DesEde3Cbc}}) {
                auto i = static_cast<std::size_t>(des);
                EVP_CIPHER_free(ciphers_[i]);
                ciphers_[i] = nullptr;
                const EVP_CIPHER* substitute = ciphers_[static_cast<std::size_t>(ede3)];
                // The substitute then sits in two slots, and the destructor frees each slot once,
                // so it needs a second reference. If that fails the slot stays null and GetCipher
                // throws for it.
                if (substitute != nullptr && EVP_CIPHER_up_ref(const_cast<EVP_CIPHER*>(substitute)) == 1) {
                    ciphers_[i] = const_cast<EVP_CIPHER*>(substitute);
                }
            }
        }
        // A failed provider load or fetch leaves errors behind that would otherwise show up in an unrelated
        // caller's error text.
        ERR_clear_error();
    }

    // Releases in reverse order of dependence: algorithms first, then the providers that implement
    // them, then the context that holds the providers. Null slots are fine, as the OpenSSL free
    // functions ignore null.
    ~Algorithms() {
        for (EVP_CIPHER* c : ciphers_) EVP_CIPHER_free(c);
        for (EVP_MD* m : digests_) EVP_MD_free(m);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(legacyContext_);
    }

    std::array<EVP_CIPHER*, CipherCount> ciphers_{};
    std::array<EVP_MD*, DigestCount> digests_{};
    OSSL_LIB_CTX* legacyContext_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    bool singleDesEmulated_ = false;
};

}  // namespace

// Turns a slot left null by a failed fetch into an exception at the time of use, so one missing
// cipher does not stop the others from working.
const EVP_CIPHER* GetCipher(CipherId id) {
    const EVP_CIPHER* cipher = Algorithms::Instance().Cipher(id);
    if (cipher == nullptr) {
        throw TerminalException(TerminalError::InternalError, std::string("Cipher not available: ") +
                                                                  CipherNames[static_cast<std::size_t>(id)]);
    }
    return cipher;
}

const EVP_MD* GetDigest(DigestId id) { return Algorithms::Instance().Digest(id); }

std::string TakeErrorText() {
    // Takes the oldest queued error, normally the one nearest the cause; later entries are
    // dropped.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {};
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The key carries no length: it must point to as many bytes as the cipher takes, for instance 16
// for DesEdeCbc, or 8 for single DES even when that is emulated.
CipherCtxPtr NewKeyedContext(CipherId id, const std::uint8_t* key, bool encrypt) {
    const EVP_CIPHER* cipher = GetCipher(id);
    std::uint8_t tripled[24];
    if (IsSingleDes(id) && Algorithms::Instance().SingleDesEmulated()) {
        // Copies the 8 key bytes to offsets 0, 8 and 16. Encrypt, decrypt, encrypt under one key
        // cancels to a single encryption.
        for (int part = 0; part < 3; ++part) std::memcpy(tripled + 8 * part, key, 8);
        key = tripled;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // No IV is set yet; RunBlocks supplies it for each run. With padding on, encrypting 8 bytes of
    // DES data would yield 16, and decryption would hold back the last block.
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    // OpenSSL has expanded the key by now, so the copy can go. Wiping before the check covers the
    // failure path as well.
    OPENSSL_cleanse(tripled, sizeof(tripled));
    if (!ok)
        throw TerminalException(TerminalError::InternalError,
                                "Unable to set up cipher. Error: " + TakeErrorText());
    return ctx;
}

void RunBlocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
               std::size_t length) {
    // Returns before the IV is touched, so an empty run leaves the context as it was.
    if (length == 0) return;
    // Key null keeps the key schedule; only the IV (and the chaining state) is reset.
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1;
    int written = 0;
    // The length limit guards the narrowing to int. With padding off, whole blocks come out at
    // once and no final call is needed; 12 bytes of DES input would write only 8 and be reported
    // as a failure.
    ok = ok && length <= static_cast<std::size_t>(INT32_MAX) &&
         EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
         static_cast<std::size_t>(written) == length;
    if (!ok)
        throw TerminalException(TerminalError::InternalError,
                                "Cipher operation failed. Error: " + TakeErrorText());
}

}  // namespace Orv::Middleware::Terminal::OpenSsl
