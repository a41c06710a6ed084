// Test key and certificates for the signature tests.
#include "signer/tests/TestCertificate.h"

#include <openssl/bn.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Signer::Testing {

// Builds self-signed X.509 certificates around one cached RSA key and hands out that same key as a
// signing callback or as a public-only copy. Certificates and signatures made here therefore
// always match each other. The key is loaded once into a static shared_ptr that keeps ownership,
// so callers must not free the raw pointer.
EVP_PKEY* TestKey() {
    static const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("signer-test-signer");
    return key.get();
}

ByteVector MakeCertificate(const ByteVector& serial, const std::string& commonName) {
    X509Ptr certificate(X509_new());
    // The field is zero-based, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("HR"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-issued; the name must be complete
    // before it is copied here.
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_set_pubkey(certificate.get(), TestKey());
    // Signing comes last because the signature covers all fields set above.
    if (X509_sign(certificate.get(), TestKey(), EVP_sha256()) <= 0) {
        throw std::runtime_error("certificate signing failed");
    }
    return EncodeCertificate(certificate.get());
}

KeySigner TestKeySigner() {
    return [](const EVP_MD* digest, const ByteVector& data, ByteVector& signature) {
        return SignWithPrivateKey(TestKey(), digest, data, signature);
    };
}

PkeyPtr PublicOnlyKey() {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(TestKey(), &der);
    // d2i_PUBKEY advances the pointer it is given, so der keeps the start of the buffer for
    // OPENSSL_free.
    const unsigned char* cursor = der;
    PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, length));
    OPENSSL_free(der);
    return key;
}

}  // namespace Orv::Middleware::Signer::Testing
