// X.509 parsing with OpenSSL; nothing here decodes DER by hand.
#include "terminal/Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "terminal/Encoding.h"
#include "terminal/OpenSslAlgorithms.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Lets a unique_ptr free the BIO however Parse leaves the block, its exceptions included.
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// BN_num_bytes counts only significant bytes, so the result is big-endian without leading zeros:
// 65537 becomes 01 00 01, and the value zero becomes an empty vector.
ByteVector BigNumBytes(const BIGNUM* bn) {
    ByteVector bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    return bytes;
}

// With no buffer passed in, OpenSSL allocates the text itself, so it is copied and must then go
// back through OPENSSL_free. A failure gives an empty string instead of an exception.
std::string OneLine(const X509_NAME* name) {
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr) return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// Copies by the stored length and converts nothing, so callers must cope with both the two-digit
// and the four-digit year form.
std::string TimeText(const ASN1_TIME* time) {
    if (time == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                       static_cast<std::size_t>(ASN1_STRING_length(time)));
}

// Runs an i2d encoder into a byte vector; empty on failure.
template <typename T, typename Encoder>
ByteVector Encode(const T* value, Encoder encode) {
    if (value == nullptr) return {};
    // The first call, with no output buffer, only measures; the second one writes.
    int length = encode(value, nullptr);
    if (length <= 0) return {};
    ByteVector bytes(static_cast<std::size_t>(length));
    // i2d encoders move the pointer they are given past the bytes written, so they get this copy
    // and not the vector's own pointer.
    std::uint8_t* out = bytes.data();
    if (encode(value, &out) != length) return {};
    return bytes;
}

// Relies on Encode reporting failure as an empty vector; a real DER encoding has at least a tag
// and a length byte. The error queue is emptied so that a later OpenSSL call does not report this
// failure as its own.
ByteVector EncodeOrThrow(ByteVector bytes, const char* message) {
    if (bytes.empty()) {
        ERR_clear_error();
        throw TerminalException(TerminalError::InvalidOperation, message);
    }
    return bytes;
}

// Decodes an extension; errors queued by a malformed one are dropped, the extension then counts as absent.
template <typename T>
std::unique_ptr<T, void (*)(T*)> DecodeExtension(const X509* x509, int nid, void (*release)(T*)) {
    // The mark limits the clean-up to errors raised by this decoding; entries queued earlier stay.
    ERR_set_mark();
    auto* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, nullptr, nullptr));
    ERR_pop_to_mark();
    return {value, release};
}

}  // namespace

Certificate::Certificate(const ByteVector& der) : der_(der) { Parse(); }

// The shared_ptr owns the object before anything can throw, so it is released even when Parse
// fails and the destructor never runs.
Certificate::Certificate(X509* x509) : x509_(x509, X509_free) {
    // Parse reads a null x509_ as a request to decode der_, so a null argument has to be stopped
    // here.
    if (x509 == nullptr)
        throw TerminalException(TerminalError::InvalidArgument, "Invalid certificate object.");
    Parse();
}

// Fills in whichever half is absent, the object from der_ or der_ from the object, and then reads
// every other field from the object. It runs only from the constructors, so an exception leaves no
// half-filled certificate behind.
void Certificate::Parse() {
    if (x509_ == nullptr) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        // BIO_write takes its length as an int, hence the INT_MAX bound before the cast. Empty
        // input skips the write and fails at the decoding below.
        if (bio == nullptr || der_.size() > static_cast<std::size_t>(INT_MAX) ||
            (!der_.empty() && BIO_write(bio.get(), der_.data(), static_cast<int>(der_.size())) !=
                                  static_cast<int>(der_.size()))) {
            throw TerminalException(
                TerminalError::InvalidArgument,
                "Exception while writing data to openssl buffer. Error:" + OpenSsl::TakeErrorText());
        }
        X509* parsed = d2i_X509_bio(bio.get(), nullptr);
        if (parsed == nullptr) {
            throw TerminalException(
                TerminalError::InvalidArgument,
                "Unable to load certificate into BIO buffer. Error: " + OpenSsl::TakeErrorText());
        }
        // From here on both constructors are in the same state: x509_ is set and owned.
        x509_.reset(parsed, X509_free);
    }
    X509* x509 = x509_.get();
    if (der_.empty()) {
        der_ = Encode(x509, [](const X509* v, unsigned char** out) { return i2d_X509(v, out); });
        if (der_.empty()) {
            throw TerminalException(
                TerminalError::InvalidArgument,
                "Unable to load certificate into BIO buffer. Error: " + OpenSsl::TakeErrorText());
        }
    }

    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(x509);
    // Both must start as null: EVP_PKEY_get_bn_param then allocates the numbers, and this function
    // owns them.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        // The exponent may be what failed after the modulus was allocated, so both are freed;
        // BN_free ignores null.
        BN_free(n);
        BN_free(e);
        throw TerminalException(
            TerminalError::InternalError,
            "Error getting public key from certificate. Error: " + OpenSsl::TakeErrorText());
    }
    BnPtr modulus(n), exponent(e);
    modulus_ = BigNumBytes(modulus.get());
    exponent_ = BigNumBytes(exponent.get());
    if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509); bits != nullptr) {
        const unsigned char* data = ASN1_STRING_get0_data(bits);
        publicKeyBits_.assign(data, data + ASN1_STRING_length(bits));
    }

    subject_ = OneLine(X509_get_subject_name(x509));
    issuer_ = OneLine(X509_get_issuer_name(x509));
    notBefore_ = TimeText(X509_get0_notBefore(x509));
    notAfter_ = TimeText(X509_get0_notAfter(x509));
    // X.509 encodes the version counting from zero, so a v3 certificate holds 2 and gives 3 here.
    version_ = static_cast<std::int32_t>(X509_get_version(x509) + 1);
    // Counts whole bytes: a modulus of 256 bytes gives 2048, even if its top bit were clear.
    keyBits_ = static_cast<std::int32_t>(8 * modulus_.size());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD* sha1 = OpenSsl::GetDigest(OpenSsl::DigestId::Sha1);
    if (sha1 == nullptr || X509_digest(x509, sha1, digest, &digestLength) != 1 || digestLength != 20) {
        ERR_clear_error();
        throw TerminalException(TerminalError::InvalidOperation, "Failed to calculate fingerprint");
    }
    fingerprint_.assign(digest, digest + digestLength);

    // ASN1_INTEGER_to_BN allocates a new number, which BnPtr frees; the ASN1_INTEGER itself still
    // belongs to the certificate.
    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr));
    if (serial == nullptr) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Unable to read serial number. Error: " + OpenSsl::TakeErrorText());
    }
    // BigNumBytes drops the sign and leading zeros, so a serial number of 0 ends up as empty text.
    // GetSerialNumberDer keeps the exact INTEGER.
    serial_ = BytesToString(BigNumBytes(serial.get()), Encoding::Hex);
}

ByteVector Certificate::GetIssuerDer() const {
    return EncodeOrThrow(
        Encode(X509_get_issuer_name(x509_.get()),
               [](const X509_NAME* v, unsigned char** out) { return i2d_X509_NAME(v, out); }),
        "Unable to convert issuer to DER format.");
}

ByteVector Certificate::GetSubjectDer() const {
    return EncodeOrThrow(
        Encode(X509_get_subject_name(x509_.get()),
               [](const X509_NAME* v, unsigned char** out) { return i2d_X509_NAME(v, out); }),
        "Unable to convert subject to DER format.");
}

// Encodes the complete INTEGER with tag and length from the parsed object, not from the text in
// serial_.
ByteVector Certificate::GetSerialNumberDer() const {
    return EncodeOrThrow(
        Encode(X509_get0_serialNumber(x509_.get()),
               [](const ASN1_INTEGER* v, unsigned char** out) { return i2d_ASN1_INTEGER(v, out); }),
        "Unable to convert serial number to DER format.");
}

// Decodes the extension again on each call. A bit beyond the end of the encoded string reads as 0,
// so a short BIT STRING simply lacks the later usages.
bool Certificate::HasKeyUsage(int bit) const {
    if (bit < 0) return false;
    auto usage = DecodeExtension<ASN1_BIT_STRING>(x509_.get(), NID_key_usage, ASN1_BIT_STRING_free);
    return usage != nullptr && ASN1_BIT_STRING_get_bit(usage.get(), bit) == 1;
}

bool Certificate::HasExtendedKeyUsage(int nid) const {
    auto usages =
        DecodeExtension<EXTENDED_KEY_USAGE>(x509_.get(), NID_ext_key_usage, EXTENDED_KEY_USAGE_free);
    if (usages == nullptr) return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        // An identifier unknown to OpenSSL maps to NID_undef (0), which matches neither usage
        // constant of the class.
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i)) == nid) return true;
    }
    return false;
}

bool Certificate::IsNonRepudiation() const { return HasKeyUsage(KeyUsageNonRepudiation); }

// With digitalSignature and nonRepudiation both set, the second test fails, and only
// keyEncipherment or the logon usage can still make this true.
bool Certificate::IsAuthenticationCertificate() const {
    return HasKeyUsage(KeyUsageKeyEncipherment) ||
           (HasKeyUsage(KeyUsageDigitalSignature) && !HasKeyUsage(KeyUsageNonRepudiation)) ||
           HasExtendedKeyUsage(SmartCardLogonUsage);
}

// Not the opposite of IsAuthenticationCertificate: a certificate with digitalSignature alone
// passes both tests. One with neither extension passes only this one, through the last condition.
bool Certificate::IsSignatureCertificate() const {
    return HasKeyUsage(KeyUsageDigitalSignature) || HasKeyUsage(KeyUsageNonRepudiation) ||
           !HasExtendedKeyUsage(SmartCardLogonUsage);
}

bool Certificate::HasClientAuthentication() const { return HasExtendedKeyUsage(ClientAuthenticationUsage); }

}  // namespace Orv::Middleware::Terminal
