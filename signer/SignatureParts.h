// Pieces shared by the signer's two signature formats: the digest algorithm a request's digest length
// selects, the IssuerSerial both formats carry, and the one way a chosen certificate's key signs bytes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/TlvBuilder.h"

namespace Orv::Middleware::Signer {

using Terminal::ByteVector;

// What a digest of 32, 48 or 64 bytes selects, in both signature formats.
struct DigestChoice {
    const char* opensslName;      // "sha256"
    const char* oidHex;           // content bytes of the algorithm's OID
    const char* xmlSignatureUri;  // the XML signature method
    const char* xmlDigestUri;     // the XML digest method
};

// SHA-256 for 32 bytes, SHA-384 for 48, SHA-512 for 64; nothing for any other length.
std::optional<DigestChoice> SelectDigest(std::size_t digestLength);

// The serial number's magnitude bytes, zero-extended at the front to 8 bytes (up to 8 bytes long) or to 20
// bytes (9 to 20 bytes long); longer serials stay as they are. Verifiers of these signatures rebuild exactly
// these bytes, so the padding is part of the format.
ByteVector PadSerialNumber(const ByteVector& magnitude);

// The DER IssuerSerial: SEQUENCE { SEQUENCE { [4] issuer Name }, INTEGER padded serial }. The issuer Name
// is the certificate's own encoding, byte for byte.
ByteVector BuildIssuerSerial(const X509* certificate);
// The same, written as the next element of an open builder.
void WriteIssuerSerial(Terminal::TlvBuilder& builder, const X509* certificate);

// The digest of bytes with the OpenSSL digest of that name; nothing when it is not available.
std::optional<ByteVector> DigestBytes(const char* opensslName, const ByteVector& data);

// Signs bytes with the chosen certificate's key: hashes them with `digest` and makes an RSA PKCS #1 v1.5
// signature. Whoever reaches the key also checks its usage period first. Returns 0, or -22 (key usage period
// over), -34 (no key, or its card was taken out), -21 (the user cancelled the PIN prompt), -6 (the card
// refused the PIN) or -1.
using KeySigner = std::function<int(const EVP_MD* digest, const ByteVector& data, ByteVector& signature)>;

// The signing step of a KeySigner over a loaded key. A failure of the final signing step (where a card's
// key may ask for its PIN) is the code `finalStepFailure` gives, for the owner of the key knows why it
// failed; -1 without one. A failure of any earlier step is -1.
int SignWithPrivateKey(EVP_PKEY* key, const EVP_MD* digest, const ByteVector& data, ByteVector& signature,
                       const std::function<int()>& finalStepFailure = {});

// Owning holders for the OpenSSL objects of this library.
struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Decodes DER certificate bytes; null when they are not one certificate.
X509Ptr DecodeCertificate(const ByteVector& der);
// The DER encoding of a decoded certificate; empty on failure.
ByteVector EncodeCertificate(const X509* certificate);

}  // namespace Orv::Middleware::Signer
