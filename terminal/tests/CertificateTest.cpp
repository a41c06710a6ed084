// Certificates generated here with OpenSSL (the build's test keys, chosen serials, validity texts and
// key-usage extensions), parsed into Certificate and checked field by field.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "terminal/Certificate.h"
#include "terminal/tests/CryptoTestSupport.h"
#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Terminal {
namespace {

using TestSupport::Hex;
using TestSupport::ToHex;

// The static shared_ptr keeps the key alive for the whole run. Callers get a borrowed pointer and
// must not free it.
EVP_PKEY* RsaKey() {
    static const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("terminal-certificate");
    return key.get();
}

// Each field feeds one step of MakeCertificate, so a test sets only what it is about. The two
// validity defaults differ in form: 13 characters with a two-digit year, and 15 characters with a
// four-digit year.
struct CertificateSpec {
    const char* serial = "01";
    const char* keyUsage = nullptr;          // OpenSSL extension text, e.g. "critical,digitalSignature"
    const char* extendedKeyUsage = nullptr;  // e.g. "clientAuth,msSmartcardLogin"
    const char* notBefore = "240101120000Z";
    const char* notAfter = "20600101000000Z";
    long version = X509_VERSION_3;
    EVP_PKEY* key = nullptr;  // the shared RSA key when null
};

// ASSERT_NE leaves only this helper when the extension text doesn't parse; the caller carries on
// and signs a certificate without the extension, with the failure already recorded. X509_add_ext
// stores a duplicate, which is why the local extension is freed here.
void AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a new X509 that the caller owns. Tests that need only the DER wrap it in a unique_ptr,
// while others pass the raw pointer to Certificate. The issuer name differs from the subject
// although the key signs its own certificate, so that swapped names would show up.
X509* MakeCertificate(const CertificateSpec& spec) {
    EVP_PKEY* key = spec.key != nullptr ? spec.key : RsaKey();
    X509* cert = X509_new();
    X509_set_version(cert, spec.version);
    ByteVector serialBytes = Hex(spec.serial);
    // The bytes are read as an unsigned big-endian number, so leading zeros vanish here: "00FF01"
    // becomes FF01 before it is stored as an ASN.1 INTEGER.
    BIGNUM* serial = BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);

    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("HR"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orv Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test Subject"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert);
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orv Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test Issuer CA"), -1, -1, 0);
    // OpenSSL picks the ASN.1 type from the text: "240101120000Z" is stored as UTCTime and
    // "20600101000000Z" as GeneralizedTime. The defaults therefore cover both types.
    ASN1_TIME_set_string(X509_getm_notBefore(cert), spec.notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(cert), spec.notAfter);
    X509_set_pubkey(cert, key);
    // Extensions must be in place before X509_sign, because the signature covers them.
    if (spec.keyUsage != nullptr) AddExtension(cert, NID_key_usage, spec.keyUsage);
    if (spec.extendedKeyUsage != nullptr) AddExtension(cert, NID_ext_key_usage, spec.extendedKeyUsage);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    return cert;
}

// The first call only measures and the second writes. i2d_X509 moves the pointer it is given past
// the output, so it gets the copy p and not the vector's own pointer.
ByteVector ToDer(const X509* cert) {
    int length = i2d_X509(cert, nullptr);
    ByteVector der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// Returns the number as unsigned big-endian bytes without leading zeros. EVP_PKEY_get_bn_param
// allocates the BIGNUM because bn starts null, so it is freed here.
ByteVector KeyParameter(const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(RsaKey(), name, &bn);
    ByteVector bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return bytes;
}

bool Contains(const ByteVector& haystack, const ByteVector& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(CertificateTest, ParsesNamesValidityKeyAndFingerprint) {
    // The unique_ptr temporary lives until the end of the full expression, long enough for ToDer
    // to copy the bytes out, and then frees the X509.
    const ByteVector der =
        ToDer(std::unique_ptr<X509, decltype(&X509_free)>(MakeCertificate({}), X509_free).get());
    Certificate cert(der);

    EXPECT_EQ(cert.GetDer(), der);
    EXPECT_EQ(cert.GetSubject(), "/C=HR/O=Orv Test/CN=Test Subject");
    EXPECT_EQ(cert.GetIssuer(), "/O=Orv Test/CN=Test Issuer CA");
    EXPECT_EQ(cert.GetNotBefore(), "240101120000Z");
    EXPECT_EQ(cert.GetNotAfter(), "20600101000000Z");
    EXPECT_EQ(cert.GetVersion(), 3);
    EXPECT_EQ(cert.GetKeyBits(), 2048);
    EXPECT_EQ(cert.GetModulus(), KeyParameter(OSSL_PKEY_PARAM_RSA_N));
    // A 2048-bit modulus has its top bit set, so its DER INTEGER carries a 00 sign byte and takes
    // 257 bytes. 256 shows that GetModulus leaves that byte out.
    EXPECT_EQ(cert.GetModulus().size(), 256u);
    EXPECT_EQ(ToHex(cert.GetPublicExponent()), "010001");

    ByteVector sha1(20);
    unsigned int n = 0;
    // The fingerprint is the SHA-1 of the whole DER encoding, signature included, not of the key
    // or the signed part alone.
    EVP_Digest(der.data(), der.size(), sha1.data(), &n, EVP_sha1(), nullptr);
    EXPECT_EQ(cert.GetFingerprint(), sha1);

    // The BIT STRING holds the PKCS #1 RSAPublicKey of the key.
    unsigned char* publicKey = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free
    // below.
    int length = i2d_PublicKey(RsaKey(), &publicKey);
    EXPECT_EQ(cert.GetPublicKeyBits(), ByteVector(publicKey, publicKey + length));
    OPENSSL_free(publicKey);

    // The DER pieces are the very bytes inside the certificate.
    for (const ByteVector& part : {cert.GetIssuerDer(), cert.GetSubjectDer(), cert.GetSerialNumberDer()}) {
        EXPECT_TRUE(Contains(der, part)) << ToHex(part);
    }
    // 0x30 is the SEQUENCE tag, so the piece is a complete Name with its header and not just the
    // contents.
    EXPECT_EQ(cert.GetIssuerDer()[0], 0x30);
    EXPECT_NE(cert.GetIssuerDer(), cert.GetSubjectDer());
    ByteVector subjectDer = cert.GetSubjectDer();
    // d2i_X509_NAME advances p, and subjectDer has to stay alive while it reads. Decoding and
    // comparing with X509_NAME_cmp proves that the piece stands on its own as a Name.
    const unsigned char* p = subjectDer.data();
    X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, static_cast<long>(subjectDer.size()));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(X509_NAME_cmp(decoded, X509_get_subject_name(cert.GetX509())), 0);
    X509_NAME_free(decoded);
}

// The encoded version field counts from zero, so X509_VERSION_1 is 0 and must be reported as 1.
// The 2049 date is given in the four-digit-year form, which must come back as written and not be
// shortened. With no key-usage extension present, a usage query must answer false.
TEST(CertificateTest, VersionOneCertificateAndGeneralizedNotBefore) {
    CertificateSpec spec;
    spec.version = X509_VERSION_1;
    spec.notBefore = "20491231235959Z";
    Certificate cert(MakeCertificate(spec));
    EXPECT_EQ(cert.GetVersion(), 1);
    EXPECT_EQ(cert.GetNotBefore(), "20491231235959Z");
    EXPECT_FALSE(cert.HasKeyUsage(Certificate::KeyUsageDigitalSignature));
}

// The text form is the plain magnitude in whole bytes, so "01" keeps its zero digit. The DER form
// adds a 00 byte where the top bit would make the number negative: FF01 gives 02 03 00 FF 01 and
// 80 gives 02 02 00 80, while 7F00 needs none. The 20-byte serial has length byte 14 in hex.
TEST(CertificateTest, SerialIsTheMagnitudeWithoutLeadingZeros) {
    struct Case {
        const char* serial;
        const char* text;
        const char* der;
    };
    const Case cases[] = {
        {"00FF01", "FF01", "020300FF01"},
        {"01", "01", "020101"},
        {"7F00", "7F00", "02027F00"},
        {"80", "80", "02020080"},
        {"0102030405060708090A0B0C0D0E0F1011121314", "0102030405060708090A0B0C0D0E0F1011121314",
         "02140102030405060708090A0B0C0D0E0F1011121314"},
    };
    for (const auto& c : cases) {
        CertificateSpec spec;
        spec.serial = c.serial;
        Certificate cert(MakeCertificate(spec));
        EXPECT_EQ(cert.GetSerialNumber(), c.text);
        EXPECT_EQ(ToHex(cert.GetSerialNumberDer()), c.der);
    }
}

TEST(CertificateTest, FromObjectGetsDerAndCopiesShareTheObject) {
    X509* object = MakeCertificate({});
    const ByteVector der = ToDer(object);
    Certificate fromObject(object);
    EXPECT_EQ(fromObject.GetDer(), der);
    // The object passed in is kept, not re-parsed from its DER, and the copy below points to the
    // same X509. Only fromDer holds a separate one, yet its fields must agree.
    EXPECT_EQ(fromObject.GetX509(), object);

    Certificate copy = fromObject;
    EXPECT_EQ(copy.GetX509(), object);
    Certificate fromDer(der);
    for (const Certificate* c : {&copy, &fromDer}) {
        EXPECT_EQ(c->GetDer(), der);
        EXPECT_EQ(c->GetFingerprint(), fromObject.GetFingerprint());
        EXPECT_EQ(c->GetSubject(), fromObject.GetSubject());
        EXPECT_EQ(c->GetSerialNumber(), "01");
    }
}

// In these rows nonRepudiation rules out authentication; otherwise digitalSignature, clientAuth or
// msSmartcardLogin is enough for it. Only msSmartcardLogin rules out signature, so a certificate
// with no extensions still counts as a signature certificate. The two classes overlap:
// digitalSignature alone gives both.
TEST(CertificateTest, KeyUsagesClassifyAuthenticationAndSignatureCertificates) {
    struct Case {
        const char* keyUsage;
        const char* extendedKeyUsage;
        bool authentication, signature, nonRepudiation, clientAuthentication;
    };
    const Case cases[] = {
        {"critical,digitalSignature", nullptr, true, true, false, false},
        {"critical,nonRepudiation", nullptr, false, true, true, false},
        {"digitalSignature,nonRepudiation", nullptr, false, true, true, false},
        {nullptr, "msSmartcardLogin", true, false, false, false},
        {nullptr, nullptr, false, true, false, false},
        {"keyEncipherment", "clientAuth", true, true, false, true},
        {"keyEncipherment", "clientAuth,msSmartcardLogin", true, false, false, true},
        {"keyCertSign,cRLSign", "emailProtection", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyUsage ? c.keyUsage : "-") + " / " +
                     (c.extendedKeyUsage ? c.extendedKeyUsage : "-"));
        CertificateSpec spec;
        spec.keyUsage = c.keyUsage;
        spec.extendedKeyUsage = c.extendedKeyUsage;
        Certificate cert(MakeCertificate(spec));
        EXPECT_EQ(cert.IsAuthenticationCertificate(), c.authentication);
        EXPECT_EQ(cert.IsSignatureCertificate(), c.signature);
        EXPECT_EQ(cert.IsNonRepudiation(), c.nonRepudiation);
        EXPECT_EQ(cert.HasClientAuthentication(), c.clientAuthentication);
    }
}

TEST(CertificateTest, HasKeyUsageReadsEachBitOfTheExtension) {
    CertificateSpec spec;
    spec.keyUsage = "nonRepudiation,keyCertSign,decipherOnly";  // bits 1, 5 and 8
    spec.extendedKeyUsage = "clientAuth";
    Certificate cert(MakeCertificate(spec));
    // The range runs well past both ends of the defined bits 0 to 8, since a negative or too large
    // bit number must give false and not an undefined shift. Bit 8 lies in the second byte of the
    // BIT STRING, which a one-byte read would miss.
    for (int bit = -9; bit <= 64; ++bit) {
        EXPECT_EQ(cert.HasKeyUsage(bit), bit == 1 || bit == 5 || bit == 8) << bit;
    }
    EXPECT_TRUE(cert.HasExtendedKeyUsage(NID_client_auth));
    EXPECT_FALSE(cert.HasExtendedKeyUsage(NID_ms_smartcard_login));
    EXPECT_FALSE(cert.HasExtendedKeyUsage(NID_undef));
}

// rfind with position 0 matches only at the start, so the OpenSSL error text after the prefix may
// vary. An exception of another type isn't caught here and fails the test through the framework.
void ExpectRefusal(const std::function<void()>& action, std::int32_t code, const std::string& prefix) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected: " << prefix;
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetMessage().rfind(prefix, 0), 0u) << e.GetMessage();
    }
}

TEST(CertificateTest, RefusesWhatIsNotAnRsaCertificate) {
    const ByteVector good =
        ToDer(std::unique_ptr<X509, decltype(&X509_free)>(MakeCertificate({}), X509_free).get());
    // From top to bottom: no data, a single byte, a SEQUENCE header cut off before its length, a
    // certificate missing its last 40 bytes, and one without its 4-byte outer header, which leaves
    // well-formed DER of the wrong structure.
    const ByteVector inputs[] = {
        {},
        Hex("00"),
        Hex("3082"),
        ByteVector(good.begin(), good.end() - 40),
        ByteVector(good.begin() + 4, good.end()),
    };
    for (const auto& input : inputs) {
        ExpectRefusal([&] { Certificate cert(input); }, -4,
                      "Unable to load certificate into BIO buffer. Error: ");
    }
    // The added "error:" is how OpenSSL's error strings begin, so this checks that the library's
    // own reason reaches the message.
    ExpectRefusal([&] { Certificate cert(Hex("3082")); }, -4,
                  "Unable to load certificate into BIO buffer. Error: error:");

    // An EC certificate parses correctly and fails only when the RSA key is read, hence code -1
    // and not -4. The key must outlive both MakeCertificate calls, as spec holds only a borrowed
    // pointer.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ecKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    CertificateSpec spec;
    spec.key = ecKey.get();
    const ByteVector ecDer =
        ToDer(std::unique_ptr<X509, decltype(&X509_free)>(MakeCertificate(spec), X509_free).get());
    ExpectRefusal([&] { Certificate cert(ecDer); }, -1, "Error getting public key from certificate. Error: ");
    ExpectRefusal([&] { Certificate cert(MakeCertificate(spec)); }, -1,
                  "Error getting public key from certificate. Error: ");

    // The cast selects the X509* constructor. Null gets its own message, without OpenSSL error
    // text.
    ExpectRefusal([] { Certificate cert(static_cast<X509*>(nullptr)); }, -4, "Invalid certificate object.");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
