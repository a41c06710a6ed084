// Self-signed certificates made for a test run over a test key of the build, with a chosen subject.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Platform::Testing {

// Subject entries in encoded order, e.g. {{"C", "XX"}, {"O", "Example"}, {"CN", "Card Holder"}}.
inline std::vector<std::uint8_t> MakeCertificate(
    const std::vector<std::pair<std::string, std::string>>& subject, long serial = 1) {
    static const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("support-certificates", 1024);
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), serial);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_NAME* name = X509_get_subject_name(x509);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509_set_pubkey(x509, key.get());
    X509_sign(x509, key.get(), EVP_sha256());
    unsigned char* out = nullptr;
    const int length = i2d_X509(x509, &out);
    std::vector<std::uint8_t> der(out, out + length);
    OPENSSL_free(out);
    X509_free(x509);
    return der;
}

}  // namespace Orv::Middleware::Platform::Testing
