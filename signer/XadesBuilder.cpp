// XAdES SignedProperties and XML-DSig SignedInfo: building, exclusive canonicalisation, digests and signing.
#include "signer/XadesBuilder.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <ctime>
#include <mutex>

#include "terminal/Encoding.h"

namespace Orv::Middleware::Signer {

namespace {

// Written into the signature as the canonicalisation method and as a transform. It has to name the
// form Canonicalize produces, exclusive and without comments, because a verifier recomputes the
// digests from these URIs.
constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
// Describes the certificate digest, which SignXml computes with "sha512" whatever the length of
// the document digest; the two must change together.
constexpr const char* kSha512Uri = "http://www.w3.org/2001/04/xmlenc#sha512";

// Canonicalize uses just the first match in document order. That is SignedInfo itself, which
// precedes its descendants, so the other alternatives add nothing to the result for a document
// from BuildSignature.
constexpr const char* kSignedInfoExpression =
    "//orvds:SignedInfo/* | //orvds:CanonicalizationMethod | //orvds:Cert/* | //orvds:Reference | "
    "//orvds:DigestMethod/* | //orvds:DigestValue | //orvds:Transforms | //orvds:Transform | "
    "//orvds:SignedInfo ";
// Here the first match in document order is SignedProperties, the ancestor of the other matches in
// a document from BuildQualifyingProperties. Its whole subtree is taken, including the orvds
// elements in CertDigest.
constexpr const char* kSignedPropertiesExpression =
    "//orvxades:SigningTime/* | //orvxades:Cert | //orvxades:Cert/* | //orvxades:CertDigest | "
    "//orvxades:CertDigest/* | //orvxades:SigningTime | //orvxades:SignedProperties | "
    "//orvxades:SignedSignatureProperties | //orvxades:SignedDataObjectProperties | "
    "//orvxades:SignedDataObjectProperties/* | //orvxades:SignedProperties/* | "
    "//orvxades:SignedSignatureProperties/* | //orvxades:SignedDataObjectProperties/* | "
    "//orvxades:DataObjectFormat/*";

// These deleters hand libxml2's objects back to its own free functions on each early return of
// Canonicalize.
struct XPathContextFree {
    void operator()(xmlXPathContext* context) const noexcept { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const noexcept { xmlXPathFreeObject(object); }
};
struct XmlCharFree {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};

// A view, not a copy: the text must outlive the call it is passed to. Text with an embedded NUL
// ends there.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* X(const std::string& text) { return X(text.c_str()); }

// libxml2 must set up its globals once before threads use it.
void InitXml() {
    // Document creation can happen on several threads at once; call_once makes the later ones wait
    // until the first has finished the set-up.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// An element in `ns` under `parent`; its text, when given, is escaped on output.
xmlNode* AddElement(xmlNode* parent, xmlNs* ns, const char* name, const std::string* text = nullptr) {
    xmlNode* element =
        text ? xmlNewTextChild(parent, ns, X(name), X(*text)) : xmlNewChild(parent, ns, X(name), nullptr);
    // The exception ends the half-built tree; the Build methods catch it and return null.
    if (element == nullptr) {
        throw std::bad_alloc();
    }
    return element;
}

// The value is given unescaped, since libxml2 escapes attribute values on output.
void AddAttribute(xmlNode* element, const char* name, const std::string& value) {
    if (xmlNewProp(element, X(name), X(value)) == nullptr) {
        throw std::bad_alloc();
    }
}

// A document whose root is orvds:Signature with the given Id.
XmlDocPtr NewSignatureDocument(const std::string& signatureId, xmlNs*& dsNamespace) {
    InitXml();
    XmlDocPtr document(xmlNewDoc(X("1.0")));
    if (!document) {
        throw std::bad_alloc();
    }
    xmlNode* root = xmlNewNode(nullptr, X("Signature"));
    if (root == nullptr) {
        throw std::bad_alloc();
    }
    // From here the document owns the root, so a later throw frees both through `document`.
    xmlDocSetRootElement(document.get(), root);
    AddAttribute(root, "Id", signatureId);
    // The namespace record belongs to the root element, so the pointer handed out is valid only
    // while the document lives. The prefix is also spelled out in the XPath expressions of this
    // file and must match them.
    dsNamespace = xmlNewNs(root, X(kXmlDsigNamespace), X("orvds"));
    if (dsNamespace == nullptr) {
        throw std::bad_alloc();
    }
    // xmlNewNs only declares the prefix on the element; this puts the element itself in the
    // namespace.
    xmlSetNs(root, dsNamespace);
    return document;
}

// The base of the Ids and references that tie the two documents together: code "A1" gives
// "orvxid-A1", the properties Id "xades-orvxid-A1" and the document reference Id "r-orvxid-A1-1".
std::string SignatureId(const std::string& code) { return "orvxid-" + code; }

// Steps shared by both canonical forms: the first node of the expression in document order, copied out of its
// document with the namespaces it uses from its ancestors, serialised, parsed again and canonicalised.
int Canonicalize(xmlDoc* document, const char* prefix, const char* uri, const char* expression,
                 ByteVector& canonical) {
    if (document == nullptr) {
        return -1;
    }
    const std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(document));
    // XPath resolves prefixes from this registration, not from the document's own declarations; an
    // expression with an unregistered prefix fails to evaluate.
    if (!context || xmlXPathRegisterNs(context.get(), X(prefix), X(uri)) != 0) {
        return -1;
    }
    const std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(X(expression), context.get()));
    if (!result || result->nodesetval == nullptr || result->nodesetval->nodeNr == 0) {
        return -1;
    }
    // An XPath union has no guaranteed order, so without the sort nodeTab[0] could be a child
    // instead of the enclosing element.
    xmlXPathNodeSetSort(result->nodesetval);
    xmlNode* first = result->nodesetval->nodeTab[0];

    const XmlDocPtr copyDocument(xmlNewDoc(X("1.0")));
    if (!copyDocument) {
        return -1;
    }
    // Copying into another document declares the namespaces taken from ancestors on the copy's top element.
    xmlNode* copy = xmlDocCopyNode(first, copyDocument.get(), 1);
    if (copy == nullptr) {
        return -1;
    }
    // Hands the copy over to copyDocument, which frees it with the rest.
    xmlDocSetRootElement(copyDocument.get(), copy);

    xmlChar* text = nullptr;
    int textLength = 0;
    // Dumps without indentation; added white space would come back as text nodes when parsed and
    // change the bytes that are digested or signed.
    xmlDocDumpMemory(copyDocument.get(), &text, &textLength);
    // Takes ownership before the checks, so the returns below free the buffer; `text` stays usable
    // as a plain pointer.
    const std::unique_ptr<xmlChar, XmlCharFree> serialised(text);
    if (!serialised || textLength <= 0) {
        return -1;
    }
    const XmlDocPtr reparsed(
        xmlReadMemory(reinterpret_cast<const char*>(text), textLength, nullptr, nullptr, XML_PARSE_NONET));
    if (!reparsed) {
        return -1;
    }
    // No node set means the whole reparsed document, and the 0 leaves comments out. Exclusive form
    // writes a namespace declaration where its prefix is first used, so orvds appears on
    // DigestMethod and DigestValue within SignedProperties, not on its top element.
    xmlChar* output = nullptr;
    const int outputLength =
        xmlC14NDocDumpMemory(reparsed.get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &output);
    const std::unique_ptr<xmlChar, XmlCharFree> canonicalText(output);
    if (outputLength < 0 || !canonicalText) {
        return -1;
    }
    // Assigned last: on a failure return the caller's buffer is unchanged.
    canonical.assign(output, output + outputLength);
    return 0;
}

// Computes the digest, writes it as hex and decodes that hex again for `raw`, so both outputs
// stand for the same bytes. Exceptions become false; the outputs count only when it returns true.
bool DigestHex(const char* name, const ByteVector& data, std::string& hex, ByteVector& raw) {
    try {
        const std::optional<ByteVector> digest = DigestBytes(name, data);
        if (!digest) {
            return false;
        }
        hex = Terminal::BytesToString(*digest, Terminal::Encoding::Hex);
        raw = Terminal::StringToBytes(hex, Terminal::Encoding::Hex);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Builds Signature/QualifyingProperties/SignedProperties as a document of its own, without
// SignedInfo, so the properties can be digested before the SignedInfo that quotes their digest
// exists. `issuerSerialV2` and `certificateDigest` are inserted as given; SignXml passes them in
// Base64. Returns null on failure.
XmlDocPtr XadesBuilder::BuildQualifyingProperties(const std::string& verificationCode,
                                                  const std::string& signingTime,
                                                  const std::string& issuerSerialV2,
                                                  const std::string& certificateDigest) {
    try {
        const std::string signatureId = SignatureId(verificationCode);
        xmlNs* ds = nullptr;
        XmlDocPtr document = NewSignatureDocument(signatureId, ds);
        xmlNode* root = xmlDocGetRootElement(document.get());

        // With a null namespace libxml2 gives the child its parent's, here orvds. The orvxades
        // namespace is declared on this element itself, so it can be set only after the element
        // exists.
        xmlNode* qualifying = AddElement(root, nullptr, "QualifyingProperties");
        AddAttribute(qualifying, "Target", "#" + signatureId);
        xmlNs* xades = xmlNewNs(qualifying, X(kXadesNamespace), X("orvxades"));
        if (xades == nullptr) {
            return nullptr;
        }
        xmlSetNs(qualifying, xades);

        xmlNode* signedProperties = AddElement(qualifying, xades, "SignedProperties");
        AddAttribute(signedProperties, "Id", "xades-" + signatureId);
        xmlNode* signatureProperties = AddElement(signedProperties, xades, "SignedSignatureProperties");
        AddElement(signatureProperties, xades, "SigningTime", &signingTime);
        xmlNode* signingCertificate = AddElement(signatureProperties, xades, "SigningCertificateV2");
        xmlNode* cert = AddElement(signingCertificate, xades, "Cert");
        xmlNode* certDigest = AddElement(cert, xades, "CertDigest");
        xmlNode* digestMethod = AddElement(certDigest, xades, "DigestMethod");
        AddAttribute(digestMethod, "Algorithm", kSha512Uri);
        // The digest elements belong to XML-DSig even inside XAdES, so they are moved to orvds,
        // declared on the root. The prefix is part of the canonical bytes and so of the digest.
        xmlSetNs(digestMethod, ds);
        xmlNode* digestValue = AddElement(certDigest, xades, "DigestValue", &certificateDigest);
        xmlSetNs(digestValue, ds);
        AddElement(cert, xades, "IssuerSerialV2", &issuerSerialV2);

        xmlNode* dataObjectProperties = AddElement(signedProperties, xades, "SignedDataObjectProperties");
        xmlNode* format = AddElement(dataObjectProperties, xades, "DataObjectFormat");
        // Points at the Id that BuildSignature gives the document reference; the two strings must
        // stay equal.
        AddAttribute(format, "ObjectReference", "#r-" + signatureId + "-1");
        const std::string mimeType = "text/xml";
        AddElement(format, xades, "MimeType", &mimeType);
        return document;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Builds Signature/SignedInfo with two references, one to the signed document and one to the
// signed properties. Both digests arrive in Base64 and must have been made with the algorithm that
// `digestLength`, in bytes, selects, because both DigestMethod elements and the signature method
// are written from that one choice. Returns null for a length without a choice.
XmlDocPtr XadesBuilder::BuildSignature(const std::string& verificationCode, const std::string& scope,
                                       const std::string& documentDigest,
                                       const std::string& signedPropertiesDigest, std::size_t digestLength) {
    const std::optional<DigestChoice> choice = SelectDigest(digestLength);
    if (!choice) {
        return nullptr;
    }
    try {
        const std::string signatureId = SignatureId(verificationCode);
        xmlNs* ds = nullptr;
        XmlDocPtr document = NewSignatureDocument(signatureId, ds);
        xmlNode* root = xmlDocGetRootElement(document.get());

        xmlNode* signedInfo = AddElement(root, ds, "SignedInfo");
        AddAttribute(AddElement(signedInfo, ds, "CanonicalizationMethod"), "Algorithm", kExcC14n);
        AddAttribute(AddElement(signedInfo, ds, "SignatureMethod"), "Algorithm", choice->xmlSignatureUri);

        xmlNode* documentReference = AddElement(signedInfo, ds, "Reference");
        AddAttribute(documentReference, "Id", "r-" + signatureId + "-1");
        // An empty URI refers to the whole enclosing document; scope "body" gives "#body", the
        // element with that Id.
        AddAttribute(documentReference, "URI", scope.empty() ? std::string() : "#" + scope);
        xmlNode* transforms = AddElement(documentReference, ds, "Transforms");
        xmlNode* xpathTransform = AddElement(transforms, ds, "Transform");
        AddAttribute(xpathTransform, "Algorithm", "http://www.w3.org/TR/1999/REC-xpath-19991116");
        // Leaves the signature out of the digested content, since it is inserted into the document
        // it signs. The orvds prefix is resolved from the declaration in scope on this element.
        const std::string xpath = "not(ancestor-or-self::orvds:Signature)";
        AddElement(xpathTransform, ds, "XPath", &xpath);
        // Transforms apply in the order written: first the signature is filtered out, then the
        // remainder is canonicalised.
        AddAttribute(AddElement(transforms, ds, "Transform"), "Algorithm", kExcC14n);
        AddAttribute(AddElement(documentReference, ds, "DigestMethod"), "Algorithm", choice->xmlDigestUri);
        AddElement(documentReference, ds, "DigestValue", &documentDigest);

        xmlNode* propertiesReference = AddElement(signedInfo, ds, "Reference");
        AddAttribute(propertiesReference, "Type", "http://uri.etsi.org/01903#SignedProperties");
        // Matches the Id set in BuildQualifyingProperties. This reference brings the signing time
        // and the certificate digest under the signature.
        AddAttribute(propertiesReference, "URI", "#xades-" + signatureId);
        xmlNode* propertiesTransforms = AddElement(propertiesReference, ds, "Transforms");
        AddAttribute(AddElement(propertiesTransforms, ds, "Transform"), "Algorithm", kExcC14n);
        AddAttribute(AddElement(propertiesReference, ds, "DigestMethod"), "Algorithm", choice->xmlDigestUri);
        AddElement(propertiesReference, ds, "DigestValue", &signedPropertiesDigest);
        return document;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The registered prefix must be the one the expression uses; the document is matched by namespace
// URI.
int XadesBuilder::CanonicalizeSignedProperties(xmlDoc* document, ByteVector& canonical) {
    return Canonicalize(document, "orvxades", kXadesNamespace, kSignedPropertiesExpression, canonical);
}

int XadesBuilder::CanonicalizeSignedInfo(xmlDoc* document, ByteVector& canonical) {
    return Canonicalize(document, "orvds", kXmlDsigNamespace, kSignedInfoExpression, canonical);
}

// Builds, canonicalises and digests the properties with the algorithm chosen by `digestLength`.
// The Base64 digest goes into SignedInfo; the hex form is the same digest. Work is done in locals,
// so the outputs are set only on success.
int XadesBuilder::CreateSignedProperties(const std::string& verificationCode, const std::string& signingTime,
                                         const std::string& issuerSerialV2,
                                         const std::string& certificateDigest, std::size_t digestLength,
                                         ByteVector& canonical, std::string& digestBase64,
                                         std::string& digestHex) {
    const std::optional<DigestChoice> choice = SelectDigest(digestLength);
    if (!choice) {
        return -1;
    }
    const XmlDocPtr document =
        BuildQualifyingProperties(verificationCode, signingTime, issuerSerialV2, certificateDigest);
    ByteVector bytes;
    if (!document || CanonicalizeSignedProperties(document.get(), bytes) != 0) {
        return -1;
    }
    std::string hex;
    ByteVector raw;
    if (!DigestHex(choice->opensslName, bytes, hex, raw)) {
        return -1;
    }
    canonical = std::move(bytes);
    digestBase64 = Base64Encode(raw);
    digestHex = std::move(hex);
    return 0;
}

// Yields the exact bytes the key signs. The properties digest has to be known already, so
// CreateSignedProperties comes first.
int XadesBuilder::CreateSignedInfo(const std::string& verificationCode, const std::string& scope,
                                   const std::string& documentDigest,
                                   const std::string& signedPropertiesDigest, std::size_t digestLength,
                                   ByteVector& canonical) {
    const XmlDocPtr document =
        BuildSignature(verificationCode, scope, documentDigest, signedPropertiesDigest, digestLength);
    if (!document) {
        return -1;
    }
    return CanonicalizeSignedInfo(document.get(), canonical);
}

bool XadesBuilder::Sha256Hex(const ByteVector& data, std::string& hex, ByteVector& raw) {
    return DigestHex("sha256", data, hex, raw);
}
bool XadesBuilder::Sha384Hex(const ByteVector& data, std::string& hex, ByteVector& raw) {
    return DigestHex("sha384", data, hex, raw);
}
bool XadesBuilder::Sha512Hex(const ByteVector& data, std::string& hex, ByteVector& raw) {
    return DigestHex("sha512", data, hex, raw);
}

std::string Base64Encode(const ByteVector& data) { return Terminal::EncodeBase64(data); }

// Whole seconds in UTC, as XML dateTime: the epoch gives "1970-01-01T00:00:00Z".
std::string FormatSigningTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // The reentrant form, because plain gmtime shares one static result between threads.
    gmtime_r(&seconds, &utc);
    char buffer[30] = {};
    // A four-digit year takes 20 characters plus the terminator, which fits the buffer; strftime
    // returns 0 when the text does not fit, and the result is then empty.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, length);
}

// Signs a document known only by its digest: builds the signed properties from the certificate and
// `now`, puts their digest beside the document's in SignedInfo, and has `signer` sign the
// canonical SignedInfo. Returns 0, -1 for a failure here, or the signer's own non-zero code.
int SignXml(const ByteVector& certificateDer, const std::string& verificationCode, const std::string& scope,
            const ByteVector& digest, const KeySigner& signer, ByteVector& signature, ByteVector& certificate,
            ByteVector& signingTime, std::chrono::system_clock::time_point now) {
    // The byte length of the digest is the sole hint of its algorithm, and the choice also fixes
    // the properties digest and the signature digest.
    const std::optional<DigestChoice> choice = SelectDigest(digest.size());
    if (!choice) {
        return -1;
    }
    const std::string documentDigest = Base64Encode(digest);
    const X509Ptr decoded = DecodeCertificate(certificateDer);
    if (!decoded) {
        return -1;
    }
    // The hash is taken over this re-encoded certificate, the same bytes that are returned, so a
    // verifier hashing the returned certificate gets the value in CertDigest.
    const ByteVector encoded = EncodeCertificate(decoded.get());
    const std::optional<ByteVector> certificateHash = DigestBytes("sha512", encoded);
    if (encoded.empty() || !certificateHash) {
        return -1;
    }
    const std::string issuerSerial = Base64Encode(BuildIssuerSerial(decoded.get()));
    const std::string time = FormatSigningTime(now);

    ByteVector canonicalProperties;
    std::string propertiesDigest;
    std::string propertiesDigestHex;
    if (XadesBuilder::CreateSignedProperties(
            verificationCode, time, issuerSerial, Base64Encode(*certificateHash), digest.size(),
            canonicalProperties, propertiesDigest, propertiesDigestHex) != 0) {
        return -1;
    }
    ByteVector canonicalSignedInfo;
    if (XadesBuilder::CreateSignedInfo(verificationCode, scope, documentDigest, propertiesDigest,
                                       digest.size(), canonicalSignedInfo) != 0) {
        return -1;
    }

    struct MdFree {
        void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
    };
    // A fetched digest is a counted reference that must be released; it outlives the signer call
    // below.
    const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, choice->opensslName, nullptr));
    if (!md) {
        return -1;
    }
    ByteVector produced;
    // The signer receives the canonical bytes themselves, not their hash, together with the digest
    // to use.
    if (const int result = signer(md.get(), canonicalSignedInfo, produced); result != 0) {
        return result;
    }
    // Outputs are filled only after signing succeeded. The time is returned as the exact text that
    // was signed, since the final XML must repeat it character for character for the properties
    // digest to match.
    signature = std::move(produced);
    certificate = encoded;
    signingTime.assign(time.begin(), time.end());
    return 0;
}

}  // namespace Orv::Middleware::Signer
