// Reading PKCS#12 files with OpenSSL 3. Files made by older tools protect their contents with RC2 or 3DES,
// which OpenSSL 3 keeps in its legacy provider: it is loaded beside the default one before the first parse.
#include "client/PfxFile.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Client {

using Terminal::ByteVector;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct Pkcs12Free {
    void operator()(PKCS12* pkcs12) const noexcept { PKCS12_free(pkcs12); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* x509) const noexcept { X509_free(x509); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};

// The text of the first queued OpenSSL error (the queue is emptied); empty when none is queued.
std::string TakeFirstError() {
    const unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

// Every cipher and digest a PKCS#12 file may use, the legacy ones included. The providers stay loaded until
// the process ends, and are unloaded then, before OpenSSL's own clean-up.
struct LoadedProviders {
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    LoadedProviders() { ERR_clear_error(); }
    ~LoadedProviders() {
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (defaults) OSSL_PROVIDER_unload(defaults);
    }
    LoadedProviders(const LoadedProviders&) = delete;
    LoadedProviders& operator=(const LoadedProviders&) = delete;
};

void MakeAllAlgorithmsAvailable() { static const LoadedProviders providers; }

ByteVector ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.good()) throw TerminalException(TerminalError::OpenFileFailed, "Unable to open file " + path);
    const std::streamoff size = file.tellg();
    file.seekg(0);
    ByteVector bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (!bytes.empty()) file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (!file.good()) throw TerminalException(TerminalError::OpenFileFailed, "Unable to open file " + path);
    return bytes;
}

}  // namespace

PfxFile::~PfxFile() { Clear(); }

void PfxFile::Clear() {
    privateKey_ = Terminal::SecretBytes();
    certificate_.reset();
}

void PfxFile::Load(const std::string& path, const std::string& password) {
    Clear();
    ByteVector content = ReadWholeFile(path);
    if (content.size() > static_cast<std::size_t>(INT_MAX))
        throw TerminalException(TerminalError::InvalidFileFormat, "Error reading PFX file. Error: too large");

    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || BIO_write(bio.get(), content.data(), static_cast<int>(content.size())) !=
                    static_cast<int>(content.size()))
        throw TerminalException(TerminalError::InternalError,
                                "Exception while writing data to openssl buffer. Error: " + TakeFirstError());
    MakeAllAlgorithmsAvailable();

    std::unique_ptr<PKCS12, Pkcs12Free> pkcs12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!pkcs12)
        throw TerminalException(TerminalError::InvalidFileFormat,
                                "Error reading PFX file. Error: " + TakeFirstError());

    EVP_PKEY* rawKey = nullptr;
    X509* rawCertificate = nullptr;
    STACK_OF(X509)* rawExtra = nullptr;
    const bool parsed =
        PKCS12_parse(pkcs12.get(), password.c_str(), &rawKey, &rawCertificate, &rawExtra) == 1;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(rawKey);
    std::unique_ptr<X509, X509Free> x509(rawCertificate);
    std::unique_ptr<STACK_OF(X509), X509StackFree> extra(rawExtra);  // not used
    if (!parsed) {
        const std::string error = TakeFirstError();
        throw TerminalException(error.find("mac verify failure") != std::string::npos
                                    ? TerminalError::InvalidPassword
                                    : TerminalError::InvalidFileFormat,
                                "Error parsing PFX file. Error: " + error);
    }
    // OpenSSL names the certificate that belongs to the key the user certificate: a file of certificates
    // without a key has none, and lacks the key, not the certificate.
    if (!x509 && key)
        throw TerminalException(TerminalError::UserCertificateNotFound,
                                "Error parsing PFX file. User certificate not found.");
    if (!key || !x509)
        throw TerminalException(TerminalError::PrivateKeyMissing,
                                "Error parsing PFX file. Private key not found.");
    // Checked before the certificate is wrapped: our certificate record takes RSA keys only.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw TerminalException(TerminalError::InvalidPrivateKeyType,
                                "Error parsing PFX file. Private key type is not valid.");
    EVP_PKEY* certificateKey = X509_get0_pubkey(x509.get());
    if (certificateKey == nullptr || EVP_PKEY_get_base_id(certificateKey) != EVP_PKEY_RSA)
        throw TerminalException(TerminalError::InvalidPrivateKeyType,
                                "Error parsing PFX file. Private key type is not valid.");
    certificate_ = std::make_shared<Terminal::Certificate>(x509.release());

    // For an RSA key this is the PKCS #1 RSAPrivateKey.
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.get(), &der);
    if (length <= 0 || der == nullptr) {
        Clear();
        throw TerminalException(TerminalError::InternalError,
                                "Error parsing PFX file. Error: " + TakeFirstError());
    }
    privateKey_.Get().assign(der, der + length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));

    const int bits = certificate_->GetKeyBits();
    if (bits != 1024 && bits != 2048) {
        Clear();
        throw TerminalException(TerminalError::InvalidPrivateKeySize,
                                "Error parsing PFX file. Private key size is not valid.");
    }
}

}  // namespace Orv::Middleware::Client
