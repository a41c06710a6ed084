// The CAdES signed attributes byte for byte, the serial padding, and a CMS SignedData put together from the
// outputs as a verifier would, checked by OpenSSL's CMS verification.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>

#include "signer/CadesSignature.h"
#include "signer/tests/DerText.h"
#include "signer/tests/TestCertificate.h"

namespace Orv::Middleware::Signer {
namespace {

using namespace Testing;

// Already eight bytes long and starting with a non-zero byte, so padding leaves it alone and the
// padded and the certificate's own encoding agree. Tests that need the strict CAdES check to pass
// rely on this.
const ByteVector kSerial8 = Hex("0102030405060708");

// The issuer Name exactly as OpenSSL encodes it, tag and length included. The certificate must be
// one that decodes; the result is not tested for null.
ByteVector IssuerDer(const ByteVector& certificate) {
    const X509Ptr decoded = DecodeCertificate(certificate);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_issuer_name(decoded.get()), &der);
    ByteVector bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The whole INTEGER element in its shortest form: serial 010203 gives 02 03 01 02 03. SignerInfo
// needs this form, while the signing-certificate attribute takes the padded one.
ByteVector CertificateSerialElement(const ByteVector& certificate) {
    const X509Ptr decoded = DecodeCertificate(certificate);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(decoded.get()), &der);
    ByteVector bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Also used to hash the certificate itself. The name must be a digest that DigestBytes knows,
// since the optional is dereferenced unchecked.
ByteVector ContentDigest(const char* name, const ByteVector& content) { return *DigestBytes(name, content); }

// What a verifier rebuilds from the digest and the certificate, written out element by element.
ByteVector ExpectedAttributes(const ByteVector& certificate, const ByteVector& digest, const char* name,
                              const char* oidHex, const ByteVector& paddedSerial) {
    // Three attributes: content type, message digest and signing certificate (v2). Their order is
    // part of what is signed and follows DER's sorting of a SET, because each is longer than the
    // one before: with SHA-256 the first starts 30 18, the second 30 2F, and the third has a
    // larger length still.
    return Tlv(
        0x31,
        Cat({
            Tlv(0x30,
                Cat({Tlv(0x06, Hex("2A864886F70D010903")), Tlv(0x31, Tlv(0x06, Hex("2A864886F70D010701")))})),
            Tlv(0x30, Cat({Tlv(0x06, Hex("2A864886F70D010904")), Tlv(0x31, Tlv(0x04, digest))})),
            Tlv(0x30,
                Cat({Tlv(0x06, Hex("2A864886F70D010910022F")),
                     Tlv(0x31,
                         Tlv(0x30,
                             Tlv(0x30,
                                 Tlv(0x30, Cat({
                                               Tlv(0x30, Cat({Tlv(0x06, Hex(oidHex)), Tlv(0x05, {})})),
                                               Tlv(0x04, ContentDigest(name, certificate)),
                                               Tlv(0x30, Cat({Tlv(0x30, Tlv(0xA4, IssuerDer(certificate))),
                                                              Tlv(0x02, paddedSerial)})),
                                           })))))})),
        }));
}

// ContentInfo { signedData, SignedData { v1, digest algorithm, detached id-data, the certificate, one
// SignerInfo with the returned attributes and signature } }.
ByteVector AssembleSignedData(const ByteVector& certificate, const ByteVector& attributes,
                              const ByteVector& signature, const char* oidHex) {
    const ByteVector algorithm = Tlv(0x30, Cat({Tlv(0x06, Hex(oidHex)), Tlv(0x05, {})}));
    // A verifier puts the SET tag 0x31 back before hashing, so swapping this one byte for the
    // implicit [0] tag keeps the signature valid. The work is done on a copy; the caller's
    // attributes keep their signed form.
    ByteVector implicitAttributes = attributes;
    implicitAttributes[0] = 0xA0;
    // Issuer and serial come from the certificate, not from the attributes, so the signer is still
    // found when the attributes carry a padded serial.
    const ByteVector signerInfo =
        Tlv(0x30, Cat({
                      Tlv(0x02, {0x01}),
                      Tlv(0x30, Cat({IssuerDer(certificate), CertificateSerialElement(certificate)})),
                      algorithm,
                      implicitAttributes,
                      Tlv(0x30, Cat({Tlv(0x06, Hex("2A864886F70D010101")), Tlv(0x05, {})})),
                      Tlv(0x04, signature),
                  }));
    // The id-data element stands alone without content, so CmsVerifies has to supply the document
    // separately.
    const ByteVector signedData = Tlv(0x30, Cat({
                                                Tlv(0x02, {0x01}),
                                                Tlv(0x31, algorithm),
                                                Tlv(0x30, Tlv(0x06, Hex("2A864886F70D010701"))),
                                                Tlv(0xA0, certificate),
                                                Tlv(0x31, signerInfo),
                                            }));
    return Tlv(0x30, Cat({Tlv(0x06, Hex("2A864886F70D010702")), Tlv(0xA0, signedData)}));
}

// OpenSSL's CMS verification of a detached signature over `content`, with the certificate as trust anchor.
bool CmsVerifies(const ByteVector& cmsDer, const ByteVector& content, const ByteVector& certificate,
                 unsigned int extraFlags) {
    // The d2i call moves the pointer it is given past what it read, hence a separate cursor.
    const unsigned char* cursor = cmsDer.data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cmsDer.size())), CMS_ContentInfo_free);
    if (!cms) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference to the certificate, so anchor still frees only its own.
    const X509Ptr anchor = DecodeCertificate(certificate);
    X509_STORE_add_cert(store.get(), anchor.get());
    // The BIO reads content in place without copying it, so content must outlive the verification.
    std::unique_ptr<BIO, decltype(&BIO_free)> data(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    // No extra certificates are passed: the signer's comes from the message itself. CMS_BINARY
    // stops OpenSSL from translating line endings, which would change the digest of binary
    // content.
    return CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY | extraFlags) == 1;
}

// Compares the builder's output with a separately written encoding, so a changed tag, order or
// length shows up even if signing and verifying would still agree with each other. The digest
// length alone selects the algorithm: 32, 48 or 64 bytes.
TEST(CadesSignatureTest, AttributesAreTheExpectedDerForEachDigestLength) {
    struct Case {
        const char* name;
        const char* oidHex;
    };
    const ByteVector certificate = MakeCertificate(kSerial8);
    const ByteVector content = {'%', 'P', 'D', 'F'};
    // The three identifiers differ only in their last byte: 01, 02 and 03.
    for (const Case& c : {Case{"sha256", "608648016503040201"}, Case{"sha384", "608648016503040202"},
                          Case{"sha512", "608648016503040203"}}) {
        SCOPED_TRACE(c.name);
        const ByteVector digest = ContentDigest(c.name, content);
        const std::optional<DigestChoice> choice = SelectDigest(digest.size());
        ASSERT_TRUE(choice);
        EXPECT_STREQ(choice->opensslName, c.name);
        const X509Ptr decoded = DecodeCertificate(certificate);
        EXPECT_EQ(BuildSignedAttributes(decoded.get(), digest, *choice),
                  ExpectedAttributes(certificate, digest, c.name, c.oidHex, kSerial8));
    }
}

// The rule: up to 8 bytes are filled to 8, 9 to 20 bytes are filled to 20, and anything longer
// stays as it is. Zeros go in front, so the number's value does not change.
TEST(CadesSignatureTest, SerialIsPaddedToEightOrTwentyBytes) {
    struct Case {
        const char* serial;
        const char* padded;
    };
    // The rows sit on and around the limits: 3 bytes get five zeros, 8 get none, 9 get eleven, 16
    // get four, and 20 and 21 are left alone.
    const Case cases[] = {
        {"010203", "0000000000010203"},
        {"0102030405060708", "0102030405060708"},
        {"010203040506070809",
         "00000000000000000000000102030405060708"
         "09"},
        {"0102030405060708090A0B0C0D0E0F10", "000000000102030405060708090A0B0C0D0E0F10"},
        {"0102030405060708090A0B0C0D0E0F1011121314", "0102030405060708090A0B0C0D0E0F1011121314"},
        {"0102030405060708090A0B0C0D0E0F101112131415", "0102030405060708090A0B0C0D0E0F101112131415"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(PadSerialNumber(Hex(c.serial)), Hex(c.padded));
    }

    // Through a certificate: the magnitude comes from the decoded serial, the issuer Name as encoded.
    const ByteVector certificate = MakeCertificate(Hex("010203"));
    const X509Ptr decoded = DecodeCertificate(certificate);
    // The serial element is thus 02 08 00 00 00 00 00 01 02 03. The 0xA4 tag marks the issuer as a
    // directory name within a list of general names.
    EXPECT_EQ(
        BuildIssuerSerial(decoded.get()),
        Tlv(0x30, Cat({Tlv(0x30, Tlv(0xA4, IssuerDer(certificate))), Tlv(0x02, Hex("0000000000010203"))})));
}

// The attributes are rebuilt here rather than taken from SignHash, which returns only signature
// and certificate. Verification therefore succeeds only if SignHash signed exactly the bytes that
// a verifier reconstructs.
TEST(CadesSignatureTest, SignedDataRebuiltFromTheOutputsVerifies) {
    const ByteVector content = {'c', 'o', 'n', 't', 'e', 'n', 't'};
    for (const char* name : {"sha256", "sha384", "sha512"}) {
        SCOPED_TRACE(name);
        // The second argument contains two letters outside ASCII, written as UTF-8 bytes, so the
        // round trip also covers a certificate made with such text.
        const ByteVector certificate = MakeCertificate(kSerial8, "Signer \xC5\xA0imi\xC4\x87");
        const ByteVector digest = ContentDigest(name, content);
        ByteVector signature;
        ByteVector returnedCertificate;
        ASSERT_EQ(SignHash(certificate, digest, TestKeySigner(), signature, returnedCertificate), 0);
        EXPECT_EQ(returnedCertificate, certificate);
        // A 2048-bit RSA key gives 2048 / 8 = 256 bytes.
        EXPECT_EQ(signature.size(), 256U);

        const std::optional<DigestChoice> choice = SelectDigest(digest.size());
        const ByteVector attributes = ExpectedAttributes(certificate, digest, name, choice->oidHex, kSerial8);
        const ByteVector cms = AssembleSignedData(certificate, attributes, signature, choice->oidHex);
        // CADES also checks the signing-certificate attribute against the signer's certificate.
        EXPECT_TRUE(CmsVerifies(cms, content, certificate, CMS_CADES));
        // Checked without the CAdES flag, so the refusal comes from the message digest no longer
        // matching the content and not from the stricter attribute check.
        const ByteVector otherContent = {'o', 't', 'h', 'e', 'r'};
        EXPECT_FALSE(CmsVerifies(cms, otherContent, certificate, 0));
    }
}

// With serial 010203 the attribute holds 02 08 00 00 00 00 00 01 02 03, where DER's shortest form
// is 02 03 01 02 03. The plain check passes because the signature covers the attribute bytes as
// they stand.
TEST(CadesSignatureTest, ShortSerialVerifiesButItsPaddedIntegerIsNotStrictDer) {
    const ByteVector content = {'p', 'd', 'f'};
    const ByteVector certificate = MakeCertificate(Hex("010203"));
    const ByteVector digest = ContentDigest("sha256", content);
    ByteVector signature, returned;
    ASSERT_EQ(SignHash(certificate, digest, TestKeySigner(), signature, returned), 0);
    const ByteVector attributes =
        ExpectedAttributes(certificate, digest, "sha256", "608648016503040201", Hex("0000000000010203"));
    const ByteVector cms = AssembleSignedData(certificate, attributes, signature, "608648016503040201");
    EXPECT_TRUE(CmsVerifies(cms, content, certificate, 0));
    // Verifiers of these signatures rebuild the zero-padded serial, so it stays; a checker that reads the
    // signing-certificate attribute as strict DER refuses the leading zero bytes.
    EXPECT_FALSE(CmsVerifies(cms, content, certificate, CMS_CADES));
}

// Holds because the attributes contain no signing time and RSA with PKCS #1 v1.5 padding uses no
// random input. An attribute that varied between calls would also keep a caller from rebuilding
// what was signed.
TEST(CadesSignatureTest, SameInputsGiveTheSameSignature) {
    const ByteVector certificate = MakeCertificate(Hex("0A0B0C"));
    // Not the hash of anything: only the length matters, and 32 bytes select SHA-256.
    const ByteVector digest(32, 0x5A);
    ByteVector first, second, certificate1, certificate2;
    ASSERT_EQ(SignHash(certificate, digest, TestKeySigner(), first, certificate1), 0);
    ASSERT_EQ(SignHash(certificate, digest, TestKeySigner(), second, certificate2), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(certificate1, certificate2);
}

// Outputs are filled with the marker 0xEE beforehand, so that clearing them on failure is noticed
// as well as writing to them.
TEST(CadesSignatureTest, FailuresLeaveTheOutputsAlone) {
    const ByteVector certificate = MakeCertificate(kSerial8);
    const ByteVector digest(32, 0x11);
    int signerCalls = 0;
    // Reports success and counts its calls, so bad input that slipped past the checks would show
    // up both as result 0 and as a non-zero count.
    const KeySigner counting = [&](const EVP_MD*, const ByteVector&, ByteVector&) {
        return ++signerCalls, 0;
    };

    // Each row spoils one input and keeps the other valid, so the failure can only come from the
    // spoiled one.
    struct Case {
        const char* what;
        ByteVector certificate;
        ByteVector digest;
        int expected;
    };
    // A decoder that stops at the end of the certificate's outer element would accept this, so the
    // extra byte proves that the whole input must be consumed.
    ByteVector trailing = certificate;
    trailing.push_back(0x00);
    // The first row is well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate. The
    // digest rows have lengths for which there is no algorithm: 20 and 0.
    const Case cases[] = {
        {"not a certificate", Hex("3003020101"), digest, -1},
        {"certificate with trailing bytes", trailing, digest, -1},
        {"digest of 20 bytes", certificate, ByteVector(20, 0x11), -1},
        {"empty digest", certificate, ByteVector{}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVector signature{0xEE}, returned{0xEE};
        EXPECT_EQ(SignHash(c.certificate, c.digest, counting, signature, returned), c.expected);
        EXPECT_EQ(signature, ByteVector{0xEE});
        EXPECT_EQ(returned, ByteVector{0xEE});
    }
    // All four rows were refused before the key was asked to sign.
    EXPECT_EQ(signerCalls, 0);

    // The key side's codes come back unchanged.
    for (const int code : {-22, -34, -21, -6, -1}) {
        SCOPED_TRACE(code);
        ByteVector signature{0xEE}, returned{0xEE};
        const KeySigner failing = [code](const EVP_MD*, const ByteVector&, ByteVector&) { return code; };
        EXPECT_EQ(SignHash(certificate, digest, failing, signature, returned), code);
        // The certificate is handed out only once the key step has succeeded, so a caller never
        // gets one without a signature.
        EXPECT_EQ(returned, ByteVector{0xEE});
    }
}

// Without a callback every failure is -1; with one, a failure in the final step returns the
// callback's code instead.
TEST(CadesSignatureTest, SigningStepReportsWhereItFailed) {
    const ByteVector data = {1, 2, 3};
    ByteVector signature;
    EXPECT_EQ(SignWithPrivateKey(nullptr, EVP_sha256(), data, signature), -1);

    // A key that cannot make the signature fails in the final step (the PIN's step on a card): its owner
    // tells why; nothing tells a wrong PIN by itself.
    const PkeyPtr publicOnly = PublicOnlyKey();
    EXPECT_EQ(SignWithPrivateKey(publicOnly.get(), EVP_sha256(), data, signature), -1);
    // The codes are arbitrary to SignWithPrivateKey, which passes on whatever the callback
    // returns; three different ones rule out a fixed value.
    for (const int why : {-21, -6, -34}) {
        EXPECT_EQ(SignWithPrivateKey(publicOnly.get(), EVP_sha256(), data, signature, [why] { return why; }),
                  why);
    }
    // The same vector went through all five failed calls, so none of them left partial output
    // behind.
    EXPECT_TRUE(signature.empty());
}

}  // namespace
}  // namespace Orv::Middleware::Signer
