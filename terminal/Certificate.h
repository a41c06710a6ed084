// An X.509 certificate parsed once with OpenSSL into the fields the rest of the system reads: names, serial,
// validity, the RSA public key, the fingerprint and the key-usage tests that classify card certificates.
#pragma once

#include <openssl/obj_mac.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

class Certificate {
public:
    // Bit numbers of the X.509 KeyUsage BIT STRING.
    static constexpr int KeyUsageDigitalSignature = 0;
    static constexpr int KeyUsageNonRepudiation = 1;
    static constexpr int KeyUsageKeyEncipherment = 2;
    // OpenSSL object numbers of the extended key usages tested.
    static constexpr int ClientAuthenticationUsage = NID_client_auth;   // 1.3.6.1.5.5.7.3.2
    static constexpr int SmartCardLogonUsage = NID_ms_smartcard_login;  // 1.3.6.1.4.1.311.20.2.2

    // Parses DER bytes; TerminalException (-4) when they are not a certificate, (-1) when its key is not RSA.
    explicit Certificate(const ByteVector& der);
    // Takes over the certificate object (also when parsing fails) and encodes it to DER.
    explicit Certificate(X509* x509);

    // The DER bytes the certificate was made from (or encoded to).
    ByteVector GetDer() const { return der_; }
    ByteVector GetModulus() const { return modulus_; }
    ByteVector GetPublicExponent() const { return exponent_; }
    // SHA-1 of the DER encoding, 20 bytes.
    ByteVector GetFingerprint() const { return fingerprint_; }
    // The contents of the subjectPublicKey BIT STRING.
    ByteVector GetPublicKeyBits() const { return publicKeyBits_; }
    // Names in OpenSSL's one-line form: /C=../O=../CN=..
    std::string GetSubject() const { return subject_; }
    std::string GetIssuer() const { return issuer_; }
    // The validity times exactly as encoded (UTCTime or GeneralizedTime text).
    std::string GetNotBefore() const { return notBefore_; }
    std::string GetNotAfter() const { return notAfter_; }
    // The serial number's magnitude in upper-case hexadecimal, without leading zero bytes.
    std::string GetSerialNumber() const { return serial_; }
    std::int32_t GetVersion() const noexcept { return version_; }
    // 8 times the number of modulus bytes.
    std::int32_t GetKeyBits() const noexcept { return keyBits_; }

    // DER of the issuer name, the subject name and the serial INTEGER; TerminalException (-12) on failure.
    ByteVector GetIssuerDer() const;
    ByteVector GetSubjectDer() const;
    ByteVector GetSerialNumberDer() const;

    // False without the extension.
    bool HasKeyUsage(int bit) const;
    bool HasExtendedKeyUsage(int nid) const;

    bool IsNonRepudiation() const;
    // KeyUsage keyEncipherment, or digitalSignature without nonRepudiation, or the smart-card logon usage.
    bool IsAuthenticationCertificate() const;
    // KeyUsage digitalSignature or nonRepudiation, or no smart-card logon usage.
    bool IsSignatureCertificate() const;
    bool HasClientAuthentication() const;

    // The parsed object, shared by copies; valid as long as this value.
    const X509* GetX509() const noexcept { return x509_.get(); }

private:
    void Parse();

    ByteVector der_;
    std::shared_ptr<X509> x509_;
    ByteVector modulus_;
    ByteVector exponent_;
    ByteVector publicKeyBits_;
    std::string subject_;
    std::string issuer_;
    std::string notBefore_;
    std::string notAfter_;
    ByteVector fingerprint_;
    std::int32_t version_ = 0;
    std::int32_t keyBits_ = 0;
    std::string serial_;
};

}  // namespace Orv::Middleware::Terminal
