// A test RSA key and self-signed certificates with chosen serial numbers, for the signature tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer::Testing {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A 2048-bit RSA key, the same for every test process of the build (a test key made on first use).
EVP_PKEY* TestKey();

// A certificate of TestKey() signed by itself, with the serial's magnitude bytes as given (the first byte
// below 0x80) and a subject/issuer holding a UTF-8 common name.
ByteVector MakeCertificate(const ByteVector& serial, const std::string& commonName = "Test Signer");

// A KeySigner over TestKey().
KeySigner TestKeySigner();

// A public-only copy of TestKey(): its signing steps start but the final one fails.
PkeyPtr PublicOnlyKey();

}  // namespace Orv::Middleware::Signer::Testing
