// Test key pairs and self-signed certificates made with OpenSSL.
#include "testing/cardsim/TestCredentials.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "testing/support/CachedKeys.h"

namespace Orv::CardSim::TestCredentials {
namespace {

// The free function is a template argument, so the deleter holds no state and each smart pointer
// below frees its object on every path, including when Check throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test credential: ") + what);
}

void AddExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    // No configuration database is used, so extension values must be complete in the string
    // itself.
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject because it is self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    Check(extension != nullptr, "extension");
    // OpenSSL adds a copy, so the local pointer still frees its own extension. Position -1
    // appends.
    Check(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

}  // namespace

TestCredential Make(CertificateRole role, const std::string& commonName) {
    // The key is requested under a name fixed by the role; the common name plays no part in
    // choosing it.
    std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey(
        role == CertificateRole::Authentication ? "credential-authentication" : "credential-signature");
    Check(key != nullptr, "RSA key generation");

    X509Ptr certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    Check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    BignumPtr serial(BN_new());
    // 63 bits with the top one set give a serial that is never zero and whose DER form is 8 bytes,
    // with no leading zero byte for the sign.
    Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "serial");
    Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr, "serial");
    // Starting a day back keeps the certificate valid where clocks differ slightly or time zones
    // are mixed up.
    Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr, "not before");
    Check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 5L * 365 * 24 * 3600) != nullptr,
          "not after");

    // This pointer belongs to the certificate and must not be freed; entries added through it
    // change the subject directly.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto add = [name](const char* field, const std::string& value) {
        Check(
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
            "name");
    };
    add("C", "HR");
    add("O", "Card simulator test data");
    add("CN", commonName);
    // The issuer is a copy of the subject, so all name entries must be in place by now.
    Check(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    // Must precede the extensions: the subject key identifier "hash" is computed from the public
    // key.
    Check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");

    AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), NID_subject_key_identifier, "hash");
    if (role == CertificateRole::Authentication) {
        AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(certificate.get(), NID_ext_key_usage, "clientAuth,msSmartcardLogin");
    } else {
        AddExtension(certificate.get(), NID_key_usage, "critical,nonRepudiation");
    }
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's length, so success is any value above 0.
    Check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");

    const int length = i2d_X509(certificate.get(), nullptr);
    Check(length > 0, "DER length");
    Bytes der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate
    // variable.
    unsigned char* out = der.data();
    Check(i2d_X509(certificate.get(), &out) == length, "DER");
    return {std::move(key), std::move(der)};
}

std::shared_ptr<const TestCredential> Authentication() {
    // Built once, even with concurrent first calls; if Make throws, the next call tries again.
    static const auto credential = std::make_shared<const TestCredential>(
        Make(CertificateRole::Authentication, "Test Holder (Authentication)"));
    return credential;
}

std::shared_ptr<const TestCredential> Signature() {
    static const auto credential =
        std::make_shared<const TestCredential>(Make(CertificateRole::Signature, "Test Holder (Signature)"));
    return credential;
}

std::shared_ptr<const TestCredential> Additional() {
    // Shares the authentication role and therefore the key name used by Authentication(); the
    // common name and the random serial set the certificates apart.
    static const auto credential = std::make_shared<const TestCredential>(
        Make(CertificateRole::Authentication, "Test Holder (Additional)"));
    return credential;
}

}  // namespace Orv::CardSim::TestCredentials
