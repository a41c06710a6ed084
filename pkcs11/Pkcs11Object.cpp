// The object builders with the attribute lists applications read, template matching and attribute reads.
#include "pkcs11/Pkcs11Object.h"

#include <cstring>

#include "terminal/Certificate.h"
#include "terminal/Encoding.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::ByteVector;
using Terminal::Certificate;

namespace {

// Builds the attribute lists of certificate and RSA key objects and answers searches and reads
// from them. The two Create functions fill a new object through the Add helpers, which store each
// value as raw bytes with its length. FindAttribute is the single lookup: IsTrue, MatchesTemplate
// and GetAttributeValue all go through it, so they agree on which entry counts. Numbers are kept
// in the machine's own byte order and width, which is what a caller in the same process compares
// with or reads.
ByteVector UlongBytes(const CK_ULONG* values, std::size_t count) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
    return ByteVector(bytes, bytes + count * sizeof(CK_ULONG));
}

// A key identifier that makes the decoder throw gives an empty CKA_ID instead of stopping the
// object from being built; keyId_ still holds the original text.
ByteVector DecodeKeyId(const std::string& keyId) {
    try {
        return Terminal::StringToBytes(keyId, Terminal::Encoding::Hex);
    } catch (...) {
        return {};
    }
}

}  // namespace

// Appends without looking for an earlier entry of the same type; since FindAttribute stops at the
// first match, a second one would never be seen. The length is read before the value is moved
// away.
void Pkcs11Object::Add(CK_ATTRIBUTE_TYPE type, ByteVector value) {
    const CK_ULONG length = value.size();
    attributes_.push_back({type, std::move(value), length});
}

void Pkcs11Object::AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { Add(type, UlongBytes(&value, 1)); }

void Pkcs11Object::AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
    Add(type, ByteVector{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
}

void Pkcs11Object::AddText(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    Add(type, ByteVector(text.begin(), text.end()));
}

// The empty value carries the marker length, which keeps it apart from an attribute that is really
// empty and has length 0.
void Pkcs11Object::AddUnavailable(CK_ATTRIBUTE_TYPE type) {
    attributes_.push_back({type, {}, CK_UNAVAILABLE_INFORMATION});
}

// The text's length picks the form: "250131120000Z" has 13 characters and gives "20250131", while
// "20500131120000Z" has 15 and gives "20500131". The time of day is dropped unread, and month and
// day are not checked for range.
ByteVector Pkcs11Object::ToCkDate(const std::string& time) {
    std::string digits;
    if (time.size() == 13) {
        // Two-digit years stand for 1950 to 2049.
        const int year = (time[0] - '0') * 10 + (time[1] - '0');
        digits = (year >= 50 ? "19" : "20") + time.substr(0, 6);
    } else if (time.size() == 15) {
        digits = time.substr(0, 8);
    } else {
        return {};
    }
    // Also catches a bad two-digit year: its characters are copied into digits, so they fail here
    // whatever number was computed from them.
    for (char c : digits)
        if (c < '0' || c > '9') return {};
    return ByteVector(digits.begin(), digits.end());
}

// Without non-repudiation the answer is false. With it, the answer is false only if the
// certificate is also for signature, authentication and client authentication, all three; lacking
// any one of them makes it true.
bool Pkcs11Object::ComputeAlwaysAuthenticate(const Certificate& certificate) {
    return certificate.IsNonRepudiation() &&
           !(certificate.IsSignatureCertificate() && certificate.IsAuthenticationCertificate() &&
             certificate.HasClientAuthentication());
}

std::shared_ptr<Pkcs11Object> Pkcs11Object::CreateCertificateObject(CK_OBJECT_HANDLE handle, CK_ULONG keySize,
                                                                    const std::string& label,
                                                                    const std::string& keyId,
                                                                    const Certificate& certificate) {
    auto object = std::make_shared<Pkcs11Object>();
    Pkcs11Object& o = *object;
    o.handle_ = handle;
    o.keyId_ = keyId;
    o.keySize_ = keySize;
    // Has to agree with CKA_PRIVATE below: the flag serves the module, the attribute tells the
    // application the same thing.
    o.visibleWithoutLogin_ = true;
    o.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
    o.AddBool(CKA_TOKEN, true);
    o.AddBool(CKA_PRIVATE, false);
    o.AddBool(CKA_MODIFIABLE, false);
    o.AddText(CKA_LABEL, label);
    o.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    o.AddBool(CKA_TRUSTED, true);
    o.AddUlong(CKA_CERTIFICATE_CATEGORY, 1);
    o.Add(CKA_CHECK_VALUE, certificate.GetFingerprint());
    o.Add(CKA_START_DATE, ToCkDate(certificate.GetNotBefore()));
    o.Add(CKA_END_DATE, ToCkDate(certificate.GetNotAfter()));
    o.Add(CKA_SUBJECT, certificate.GetSubjectDer());
    o.Add(CKA_ID, DecodeKeyId(keyId));
    o.Add(CKA_ISSUER, certificate.GetIssuerDer());
    o.Add(CKA_SERIAL_NUMBER, certificate.GetSerialNumberDer());
    o.Add(CKA_VALUE, certificate.GetDer());
    // Empty attributes are still present: reading one succeeds with length 0, where a missing one
    // would answer CKR_ATTRIBUTE_TYPE_INVALID.
    o.Add(CKA_URL, {});
    o.Add(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
    o.Add(CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
    o.AddUlong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
    return object;
}

// Builds either half of a key pair: isPublic selects the class, the visibility and the second part
// of the list. Passing the same keyId as for the certificate gives equal CKA_ID values, by which
// applications match the objects.
std::shared_ptr<Pkcs11Object> Pkcs11Object::CreateKeyObject(
    CK_OBJECT_HANDLE handle, const ByteVector& publicKeyBits, bool isPublic, bool alwaysAuthenticate,
    bool authentication, bool signature, CK_ULONG keySize, const ByteVector& modulus,
    const ByteVector& exponent, const std::string& label, const std::string& keyId) {
    auto object = std::make_shared<Pkcs11Object>();
    Pkcs11Object& o = *object;
    o.handle_ = handle;
    o.keyId_ = keyId;
    o.keySize_ = keySize;
    o.visibleWithoutLogin_ = isPublic;
    // A public key never asks for a log-in at each use, even when the caller passes true.
    o.alwaysAuthenticate_ = !isPublic && alwaysAuthenticate;
    o.AddUlong(CKA_CLASS, isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    o.AddBool(CKA_TOKEN, true);
    o.AddBool(CKA_PRIVATE, !isPublic);
    o.AddBool(CKA_MODIFIABLE, false);
    o.AddText(CKA_LABEL, label);
    o.AddUlong(CKA_KEY_TYPE, CKK_RSA);
    o.Add(CKA_ID, DecodeKeyId(keyId));
    o.Add(CKA_START_DATE, {});
    o.Add(CKA_END_DATE, {});
    o.AddBool(CKA_DERIVE, false);
    o.AddBool(CKA_LOCAL, false);
    if (isPublic) {
        const CK_ULONG mechanisms[] = {CKM_RSA_PKCS};
        o.Add(CKA_ALLOWED_MECHANISMS, UlongBytes(mechanisms, 1));
        o.Add(CKA_SUBJECT, {});
        // The authentication flag allows encryption here and decryption on the private key, and
        // the signature flag does the same for verifying and signing, so both halves must be built
        // with the same flags.
        o.AddBool(CKA_ENCRYPT, authentication);
        o.AddBool(CKA_VERIFY, signature);
        o.AddBool(CKA_VERIFY_RECOVER, false);
        o.AddBool(CKA_WRAP, false);
        o.AddBool(CKA_TRUSTED, true);
        o.Add(CKA_VALUE, publicKeyBits);
        o.Add(CKA_MODULUS, modulus);
        // Counted from the bytes, not taken from keySize: 256 bytes give 2048. A leading zero byte
        // would add 8, so the modulus must come without one.
        o.AddUlong(CKA_MODULUS_BITS, modulus.size() * 8);
        o.Add(CKA_PUBLIC_EXPONENT, exponent);
    } else {
        const CK_ULONG mechanisms[] = {CKM_RSA_PKCS, CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512};
        o.Add(CKA_ALLOWED_MECHANISMS, UlongBytes(mechanisms, std::size(mechanisms)));
        o.Add(CKA_SUBJECT, {});
        o.AddBool(CKA_SENSITIVE, true);
        o.AddBool(CKA_DECRYPT, authentication);
        o.AddBool(CKA_SIGN, signature);
        o.AddBool(CKA_SIGN_RECOVER, false);
        o.AddBool(CKA_UNWRAP, false);
        o.AddBool(CKA_EXTRACTABLE, false);
        o.AddBool(CKA_NEVER_EXTRACTABLE, true);
        o.AddBool(CKA_ALWAYS_SENSITIVE, true);
        o.AddBool(CKA_WRAP_WITH_TRUSTED, false);
        o.Add(CKA_UNWRAP_TEMPLATE, {});
        o.AddBool(CKA_ALWAYS_AUTHENTICATE, o.alwaysAuthenticate_);
        o.Add(CKA_MODULUS, modulus);
        o.Add(CKA_PUBLIC_EXPONENT, exponent);
        // The secret parts stay on the card; listing them as unavailable makes a read answer
        // CKR_ATTRIBUTE_SENSITIVE rather than an unknown type.
        for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT})
            o.AddUnavailable(type);
    }
    return object;
}

// The pointer leads into attributes_, so it is valid only while the object lives and nothing more
// is added.
const Pkcs11Attribute* Pkcs11Object::FindAttribute(CK_ATTRIBUTE_TYPE type) const {
    for (const auto& attribute : attributes_)
        if (attribute.type == type) return &attribute;
    return nullptr;
}

bool Pkcs11Object::IsTrue(CK_ATTRIBUTE_TYPE type) const {
    const Pkcs11Attribute* attribute = FindAttribute(type);
    return attribute != nullptr && attribute->length == 1 && attribute->value.size() == 1 &&
           attribute->value[0] == CK_TRUE;
}

// An empty template matches every object. Values are compared byte for byte, so a number given in
// another width does not match.
bool Pkcs11Object::MatchesTemplate(const Pkcs11Template& searchTemplate) const {
    for (const auto& entry : searchTemplate) {
        const Pkcs11Attribute* attribute = FindAttribute(entry.type);
        if (attribute == nullptr || attribute->length != entry.length || attribute->value != entry.value)
            return false;
    }
    return true;
}

CK_RV Pkcs11Object::GetAttributeValue(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) const {
    if (attributes == nullptr) return CKR_ARGUMENTS_BAD;
    // Every entry is answered; the first failure is the result.
    CK_RV result = CKR_OK;
    // Overwrites the caller's length even when the buffer was merely too small, so the size needed
    // must be asked for again with a null pValue.
    const auto fail = [&result](CK_ATTRIBUTE& entry, CK_RV rv) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (result == CKR_OK) result = rv;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& entry = attributes[i];
        const Pkcs11Attribute* attribute = FindAttribute(entry.type);
        if (attribute == nullptr) {
            fail(entry, CKR_ATTRIBUTE_TYPE_INVALID);
        } else if (attribute->length == CK_UNAVAILABLE_INFORMATION) {
            fail(entry, CKR_ATTRIBUTE_SENSITIVE);
        } else if (entry.pValue == nullptr) {
            entry.ulValueLen = attribute->length;
        } else if (entry.ulValueLen < attribute->length) {
            fail(entry, CKR_BUFFER_TOO_SMALL);
        } else {
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!attribute->value.empty())
                std::memcpy(entry.pValue, attribute->value.data(), attribute->value.size());
            // A larger buffer is cut down to the real length: 512 offered for a 256-byte modulus
            // comes back as 256.
            entry.ulValueLen = attribute->length;
        }
    }
    return result;
}

}  // namespace Orv::Middleware::Pkcs11
