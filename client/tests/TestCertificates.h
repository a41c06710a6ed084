// Self-signed RSA test certificates with a chosen expiry over a test key of the build, for the certificate
// view's expiry warning.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "testing/support/CachedKeys.h"

// Builds a certificate whose issuer is its own subject, signs it with its own key and returns the
// DER bytes. A negative secondsUntilExpiry gives one that has already expired.
inline std::vector<std::uint8_t> MakeTestCertificate(long secondsUntilExpiry, unsigned bits = 1024) {
    const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("client-expiry-certificate", bits);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // The version field counts from zero, so 2 stands for X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // Starting a day back keeps the period in order for recent expiries: with -60 it ended a
    // minute ago but still began before that.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), secondsUntilExpiry);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Expiry test"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}
