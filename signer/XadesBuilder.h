// The XML-mode signature: the XAdES SignedProperties and the XML-DSig SignedInfo that references the page's
// document and those properties, both canonicalised with exclusive canonicalisation; the canonical SignedInfo
// is what the key signs. The page rebuilds the same fragments from the returned values and assembles the
// final signature, so element names, prefixes, attribute values and order are part of the format.
#pragma once

#include <libxml/tree.h>

#include <chrono>
#include <memory>
#include <string>

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer {

inline constexpr const char* kXmlDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kXadesNamespace = "http://uri.etsi.org/01903/v1.3.2#";

struct XmlDocFree {
    void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Stateless; every document lives for one call, so calls from several threads do not meet.
class XadesBuilder {
public:
    // The canonical SignedProperties and their digest (SHA-256, -384 or -512 for a digest length of 32, 48 or
    // 64) in Base64 and in upper-case hex. 0, or -1 (any other length, or building or canonicalising failed).
    static int CreateSignedProperties(const std::string& verificationCode, const std::string& signingTime,
                                      const std::string& issuerSerialV2, const std::string& certificateDigest,
                                      std::size_t digestLength, ByteVector& canonical,
                                      std::string& digestBase64, std::string& digestHex);

    // The canonical SignedInfo. 0 or -1.
    static int CreateSignedInfo(const std::string& verificationCode, const std::string& scope,
                                const std::string& documentDigest, const std::string& signedPropertiesDigest,
                                std::size_t digestLength, ByteVector& canonical);

    // The Signature element holding QualifyingProperties/SignedProperties; null on failure.
    static XmlDocPtr BuildQualifyingProperties(const std::string& verificationCode,
                                               const std::string& signingTime,
                                               const std::string& issuerSerialV2,
                                               const std::string& certificateDigest);
    // The Signature element holding SignedInfo; null on failure or for a digest length other than 32, 48, 64.
    static XmlDocPtr BuildSignature(const std::string& verificationCode, const std::string& scope,
                                    const std::string& documentDigest,
                                    const std::string& signedPropertiesDigest, std::size_t digestLength);

    // The exclusive canonical form of the document's SignedProperties / SignedInfo element. 0 or -1.
    static int CanonicalizeSignedProperties(xmlDoc* document, ByteVector& canonical);
    static int CanonicalizeSignedInfo(xmlDoc* document, ByteVector& canonical);

    // The digest as upper-case hex text and as raw bytes; false on failure.
    static bool Sha256Hex(const ByteVector& data, std::string& hex, ByteVector& raw);
    static bool Sha384Hex(const ByteVector& data, std::string& hex, ByteVector& raw);
    static bool Sha512Hex(const ByteVector& data, std::string& hex, ByteVector& raw);
};

// Standard Base64 with "=" fill and no line breaks; empty input gives empty text.
std::string Base64Encode(const ByteVector& data);

// The signing time as written into the properties: UTC, "YYYY-MM-DDThh:mm:ssZ".
std::string FormatSigningTime(std::chrono::system_clock::time_point time);

// Builds both fragments for the document digest (32, 48 or 64 bytes), the verification code, the optional
// scope (the Id of the signed element) and the certificate, and signs the canonical SignedInfo. Hands out the
// signature, the certificate's DER encoding and the signing time's ASCII bytes. Returns 0, the key signer's
// code, or -1.
int SignXml(const ByteVector& certificateDer, const std::string& verificationCode, const std::string& scope,
            const ByteVector& digest, const KeySigner& signer, ByteVector& signature, ByteVector& certificate,
            ByteVector& signingTime,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace Orv::Middleware::Signer
