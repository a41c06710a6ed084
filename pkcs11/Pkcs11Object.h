// One PKCS#11 object of a session: a card certificate, the public key taken from it, or the card's private
// key that belongs to it. Built once when the session opens and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {
class Certificate;
}

namespace Orv::Middleware::Pkcs11 {

// One attribute, or one entry of a copied search template. A length of CK_UNAVAILABLE_INFORMATION marks a
// value that exists but is never revealed.
struct Pkcs11Attribute {
    CK_ATTRIBUTE_TYPE type;
    Terminal::ByteVector value;
    CK_ULONG length;
};

using Pkcs11Template = std::vector<Pkcs11Attribute>;

class Pkcs11Object {
public:
    static std::shared_ptr<Pkcs11Object> CreateCertificateObject(CK_OBJECT_HANDLE handle, CK_ULONG keySize,
                                                                 const std::string& label,
                                                                 const std::string& keyId,
                                                                 const Terminal::Certificate& certificate);
    static std::shared_ptr<Pkcs11Object> CreateKeyObject(
        CK_OBJECT_HANDLE handle, const Terminal::ByteVector& publicKeyBits, bool isPublic,
        bool alwaysAuthenticate, bool authentication, bool signature, CK_ULONG keySize,
        const Terminal::ByteVector& modulus, const Terminal::ByteVector& exponent, const std::string& label,
        const std::string& keyId);

    // A private key whose certificate is for non-repudiation only needs the PIN before each use.
    static bool ComputeAlwaysAuthenticate(const Terminal::Certificate& certificate);
    // "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ" to the eight digits of a CK_DATE; empty for any other text.
    static Terminal::ByteVector ToCkDate(const std::string& time);

    // Every entry finds the first attribute of its type with the same length and bytes.
    bool MatchesTemplate(const Pkcs11Template& searchTemplate) const;
    CK_RV GetAttributeValue(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) const;
    // The first attribute of the type; null when the object has none.
    const Pkcs11Attribute* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
    // True when the first attribute of the type is one CK_BBOOL byte CK_TRUE.
    bool IsTrue(CK_ATTRIBUTE_TYPE type) const;

    std::string GetId() const { return keyId_; }
    CK_OBJECT_HANDLE GetHandle() const { return handle_; }
    bool IsVisibleWithoutLogin() const { return visibleWithoutLogin_; }
    bool IsAlwaysAuthenticate() const { return alwaysAuthenticate_; }
    CK_ULONG GetKeySize() const { return keySize_; }

private:
    void Add(CK_ATTRIBUTE_TYPE type, Terminal::ByteVector value);
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    void AddText(CK_ATTRIBUTE_TYPE type, const std::string& text);
    void AddUnavailable(CK_ATTRIBUTE_TYPE type);

    std::vector<Pkcs11Attribute> attributes_;
    bool visibleWithoutLogin_ = true;
    CK_OBJECT_HANDLE handle_ = 0;
    std::string keyId_;
    bool alwaysAuthenticate_ = false;
    CK_ULONG keySize_ = 0;
};

}  // namespace Orv::Middleware::Pkcs11
