// The PDF-mode signature: an RSA signature over CAdES signed attributes built from the page's digest and the
// chosen certificate. The attributes hold no time and no random value, so the page rebuilds the same bytes
// and joins them with the returned signature and certificate into a CMS SignedData.
#pragma once

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer {

// The DER SignedAttributes (contentType id-data, messageDigest, signingCertificateV2 with the certificate's
// hash and IssuerSerial), in that order. Throws TerminalException when an element outgrows the DER writer.
ByteVector BuildSignedAttributes(const X509* certificate, const ByteVector& digest,
                                 const DigestChoice& choice);

// Builds the signed attributes for the digest (32, 48 or 64 bytes) and the certificate, signs them with the
// certificate's key and hands out the signature and the certificate's DER encoding. Returns 0, the key
// signer's code, or -1 (certificate not decodable, digest length or algorithm not usable).
int SignHash(const ByteVector& certificateDer, const ByteVector& digest, const KeySigner& signer,
             ByteVector& signature, ByteVector& certificate);

}  // namespace Orv::Middleware::Signer
