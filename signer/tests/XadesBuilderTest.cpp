// The XAdES fragments in their canonical form, their variants by digest length, scope and escaping, and a
// complete signature document assembled from the returned values as the page does, checked by xmlsec1.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "signer/XadesBuilder.h"
#include "signer/tests/DerText.h"
#include "signer/tests/TestCertificate.h"

namespace Orv::Middleware::Signer {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

// Checks the XML signature fragments against literal strings, then checks that a full document
// made from them is accepted by an external verifier. Control follows the order the format
// imposes: the signed properties are built first, because their digest is an input of the
// SignedInfo fragment. SignXml is then run with a fixed time and the test key, its outputs are fed
// back through the same builder, and the result goes to xmlsec1 as files in a temporary folder.
// The last tests cover repeatability and the error codes, with prefilled outputs showing that
// failures write nothing.
const std::string kDs = "http://www.w3.org/2000/09/xmldsig#";
const std::string kXades = "http://uri.etsi.org/01903/v1.3.2#";

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }
ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// The id arrives with its orvxid- prefix already added, so "ABC" appears as "xades-orvxid-ABC" and
// "#r-orvxid-ABC-1". Exclusive canonical form shapes the rest: empty elements have separate end
// tags, and xmlns:orvds is repeated on DigestMethod and DigestValue because a namespace is
// declared where it is first used, not on the root that doesn't use it.
std::string ExpectedSignedProperties(const std::string& id, const std::string& time,
                                     const std::string& issuerSerial, const std::string& certDigest) {
    return "<orvxades:SignedProperties xmlns:orvxades=\"" + kXades + "\" Id=\"xades-" + id +
           "\">"
           "<orvxades:SignedSignatureProperties><orvxades:SigningTime>" +
           time +
           "</orvxades:SigningTime>"
           "<orvxades:SigningCertificateV2><orvxades:Cert><orvxades:CertDigest>"
           "<orvds:DigestMethod xmlns:orvds=\"" +
           kDs +
           "\" Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha512\">"
           "</orvds:DigestMethod><orvds:DigestValue xmlns:orvds=\"" +
           kDs + "\">" + certDigest + "</orvds:DigestValue></orvxades:CertDigest><orvxades:IssuerSerialV2>" +
           issuerSerial +
           "</orvxades:IssuerSerialV2></orvxades:Cert></orvxades:SigningCertificateV2>"
           "</orvxades:SignedSignatureProperties><orvxades:SignedDataObjectProperties>"
           "<orvxades:DataObjectFormat ObjectReference=\"#r-" +
           id +
           "-1\"><orvxades:MimeType>text/xml"
           "</orvxades:MimeType></orvxades:DataObjectFormat></orvxades:SignedDataObjectProperties>"
           "</orvxades:SignedProperties>";
}

// Covers the 32-byte digest case only, so rsa-sha256 and sha256 are fixed in the text. The uri is
// inserted whole, including any leading '#'. The first reference drops the Signature element
// through XPath before hashing, since a signature can't cover its own value; the second needs
// canonicalisation alone, and its URI must equal the Id written by ExpectedSignedProperties.
std::string ExpectedSignedInfo(const std::string& id, const std::string& uri,
                               const std::string& documentDigest, const std::string& propertiesDigest) {
    const std::string excC14n =
        "<orvds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
        "</orvds:Transform>";
    const std::string digestMethod =
        "<orvds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></orvds:DigestMethod>";
    return "<orvds:SignedInfo xmlns:orvds=\"" + kDs +
           "\">"
           "<orvds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
           "</orvds:CanonicalizationMethod>"
           "<orvds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\">"
           "</orvds:SignatureMethod>"
           "<orvds:Reference Id=\"r-" +
           id + "-1\" URI=\"" + uri +
           "\"><orvds:Transforms>"
           "<orvds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
           "<orvds:XPath>not(ancestor-or-self::orvds:Signature)</orvds:XPath></orvds:Transform>" +
           excC14n + "</orvds:Transforms>" + digestMethod + "<orvds:DigestValue>" + documentDigest +
           "</orvds:DigestValue></orvds:Reference>"
           "<orvds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#xades-" +
           id +
           "\">"
           "<orvds:Transforms>" +
           excC14n + "</orvds:Transforms>" + digestMethod + "<orvds:DigestValue>" + propertiesDigest +
           "</orvds:DigestValue></orvds:Reference></orvds:SignedInfo>";
}

TEST(XadesBuilderTest, FragmentsAreTheExpectedCanonicalXml) {
    ByteVector properties;
    std::string digestBase64, digestHex;
    // The issuer serial and certificate digest are arbitrary Base64 texts here; the test expects
    // them to be inserted unchanged.
    ASSERT_EQ(XadesBuilder::CreateSignedProperties("ABC", "2024-05-06T07:08:09Z", "SVM=", "Q0Q=", 32,
                                                   properties, digestBase64, digestHex),
              0);
    EXPECT_EQ(Text(properties),
              ExpectedSignedProperties("orvxid-ABC", "2024-05-06T07:08:09Z", "SVM=", "Q0Q="));
    // Hashing the returned bytes again shows that both digest strings describe exactly those
    // bytes, once in hex and once in Base64.
    const ByteVector digest = *DigestBytes("sha256", properties);
    EXPECT_EQ(digestHex, Terminal::BytesToString(digest, Terminal::Encoding::Hex));
    EXPECT_EQ(digestBase64, Base64Encode(digest));

    ByteVector signedInfo;
    ASSERT_EQ(XadesBuilder::CreateSignedInfo("ABC", "", "RERE", digestBase64, 32, signedInfo), 0);
    EXPECT_EQ(Text(signedInfo), ExpectedSignedInfo("orvxid-ABC", "", "RERE", digestBase64));
}

TEST(XadesBuilderTest, ScopeAndDigestLengthSelectUriAndAlgorithms) {
    struct Case {
        std::string scope;
        std::size_t length;
        std::string uri;
        std::string signatureMethod;
        std::string digestMethod;
        std::size_t propertiesDigestHexLength;
    };
    // The hex length is twice the digest length: 32 gives 64, 48 gives 96 and 64 gives 128. The
    // SHA-384 digest identifier lives under xmldsig-more while the SHA-256 and SHA-512 ones live
    // under xmlenc, so the URI can't be formed by changing the number alone.
    const Case cases[] = {
        {"doc1", 32, "URI=\"#doc1\"", "xmldsig-more#rsa-sha256",
         "\"http://www.w3.org/2001/04/xmlenc#sha256\"", 64},
        {"", 48, "URI=\"\"", "xmldsig-more#rsa-sha384", "\"http://www.w3.org/2001/04/xmldsig-more#sha384\"",
         96},
        {"", 64, "URI=\"\"", "xmldsig-more#rsa-sha512", "\"http://www.w3.org/2001/04/xmlenc#sha512\"", 128},
    };
    for (const Case& c : cases) {
        // The lengths differ in each row, so the length is enough to name the failing case.
        SCOPED_TRACE(c.length);
        ByteVector properties, signedInfo;
        std::string digestBase64, digestHex;
        ASSERT_EQ(XadesBuilder::CreateSignedProperties("ABC", "T", "S", "D", c.length, properties,
                                                       digestBase64, digestHex),
                  0);
        EXPECT_EQ(digestHex.size(), c.propertiesDigestHexLength);
        // The certificate digest stays SHA-512 whatever the request's digest.
        EXPECT_NE(Text(properties).find("xmlenc#sha512"), std::string::npos);
        ASSERT_EQ(XadesBuilder::CreateSignedInfo("ABC", c.scope, "DD", digestBase64, c.length, signedInfo),
                  0);
        const std::string text = Text(signedInfo);
        // Canonical XML sorts these attributes by name, so Id comes directly before URI and one
        // search can check both. A scope "doc1" becomes "#doc1", while an empty scope stays an
        // empty URI, meaning the whole document.
        EXPECT_NE(text.find("Id=\"r-orvxid-ABC-1\" " + c.uri), std::string::npos);
        EXPECT_NE(text.find(c.signatureMethod), std::string::npos);
        // Both references name the same digest method.
        const std::string method = "<orvds:DigestMethod Algorithm=" + c.digestMethod;
        // The second search starts one character past the first hit, so it succeeds only if the
        // method occurs twice.
        const std::size_t first = text.find(method);
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(text.find(method, first + 1), std::string::npos);
    }
}

TEST(XadesBuilderTest, VerificationCodeIsEscapedInAttributes) {
    ByteVector properties, signedInfo;
    std::string digestBase64, digestHex;
    // The code contains the three characters that would break a quoted attribute: an ampersand, a
    // less-than sign and a double quote. Left raw, they would make the document malformed or end
    // the Id early.
    ASSERT_EQ(XadesBuilder::CreateSignedProperties("A&B<\"", "T", "S", "D", 32, properties, digestBase64,
                                                   digestHex),
              0);
    const std::string text = Text(properties);
    EXPECT_NE(text.find("Id=\"xades-orvxid-A&amp;B&lt;&quot;\""), std::string::npos) << text;
    EXPECT_NE(text.find("ObjectReference=\"#r-orvxid-A&amp;B&lt;&quot;-1\""), std::string::npos) << text;
    // The scope goes through the same escaping as the code, and the properties reference must
    // still spell the Id exactly as the properties fragment does, or it would point at nothing.
    ASSERT_EQ(XadesBuilder::CreateSignedInfo("A&B<\"", "x&y", "DD", digestBase64, 32, signedInfo), 0);
    EXPECT_NE(Text(signedInfo).find("URI=\"#xades-orvxid-A&amp;B&lt;&quot;\""), std::string::npos);
    EXPECT_NE(Text(signedInfo).find("URI=\"#x&amp;y\""), std::string::npos);
}

TEST(XadesBuilderTest, BuildingAndCanonicalisingRefuseWhatTheyCannotHandle) {
    // The 0xEE byte and the "keep" texts are markers: if a refused call cleared or partly filled
    // an output, the comparisons below would notice.
    ByteVector canonical{0xEE};
    std::string base64 = "keep", hex = "keep";
    // Neither 20 nor 0 is among the digest lengths 32, 48 and 64 that select an algorithm, so both
    // builders return -1.
    EXPECT_EQ(XadesBuilder::CreateSignedProperties("ABC", "T", "S", "D", 20, canonical, base64, hex), -1);
    EXPECT_EQ(XadesBuilder::CreateSignedInfo("ABC", "", "DD", "PD", 0, canonical), -1);
    EXPECT_EQ(canonical, ByteVector{0xEE});
    EXPECT_EQ(base64, "keep");

    // A document without the element the canonical form starts from.
    const XmlDocPtr signature = XadesBuilder::BuildSignature("ABC", "", "DD", "PD", 32);
    ASSERT_TRUE(signature);
    EXPECT_EQ(XadesBuilder::CanonicalizeSignedProperties(signature.get(), canonical), -1);
    // A null document is reported with the same -1 as a missing element.
    EXPECT_EQ(XadesBuilder::CanonicalizeSignedInfo(nullptr, canonical), -1);
}

TEST(XadesBuilderTest, Base64AndDigestHelpers) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    // The inputs cover each padding case: one byte ends in "==", two in "=", three in none. The
    // bytes FB FF split into the six-bit values 62, 63 and 60, giving "+/8=", which proves the
    // standard alphabet rather than the URL one and that bytes above 7F aren't sign-extended.
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(Base64Encode(Bytes(c.input)), c.encoded);
    }
    std::string hex;
    ByteVector raw;
    ASSERT_TRUE(XadesBuilder::Sha256Hex(Bytes("abc"), hex, raw));
    // This is the well-known SHA-256 test value for "abc". The comparison also fixes upper case
    // for the hex text, and the raw bytes must be the same digest.
    EXPECT_EQ(hex, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(raw, Hex(hex));
    ASSERT_TRUE(XadesBuilder::Sha384Hex(Bytes("abc"), hex, raw));
    EXPECT_EQ(raw.size(), 48U);
    ASSERT_TRUE(XadesBuilder::Sha512Hex(Bytes("abc"), hex, raw));
    EXPECT_EQ(hex.substr(0, 16), "DDAF35A193617ABA");
}

// A temporary folder that goes away with the test.
struct TempFolder {
    TempFolder() {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
        // writable string, and tests running at the same time get separate folders.
        std::string pattern = (std::filesystem::temp_directory_path() / "xades-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    void Write(const std::string& name, const std::string& content) const {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before a command reads it. Opening truncates, so writing the same name again
        // replaces the content.
        std::ofstream(path / name) << content;
    }
    std::filesystem::path path;
};

std::string CertificatePem(const ByteVector& der) {
    const X509Ptr certificate = DecodeCertificate(der);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied into the string
    // before the BIO is released on return.
    return std::string(data, static_cast<std::size_t>(length));
}

// The page's side: signs with the returned values put back into the fragments and the signature into a
// document beside the signed data, then asks xmlsec1 whether it verifies.
class XadesDocumentTest : public ::testing::TestWithParam<std::string> {};

TEST_P(XadesDocumentTest, AssembledSignatureVerifiesWithXmlsec) {
    const std::string scope = GetParam();
    // The element is already in canonical form, with its ampersand escaped and a separate end tag.
    // Its characters can therefore be hashed directly and must equal what the verifier gets after
    // parsing and canonicalising.
    const std::string data = "<data Id=\"doc1\">hello &amp; more</data>";
    // What the reference covers after its transforms: the element, or the document without the signature.
    const std::string covered = scope.empty() ? "<doc>" + data + "</doc>" : data;
    const ByteVector digest = *DigestBytes("sha256", Bytes(covered));
    // The leading zero keeps the serial positive: C1 has its top bit set and would otherwise read
    // as a negative DER integer. BN_bin2bn drops the zero and the DER encoder puts it back.
    const ByteVector certificateDer = MakeCertificate(Hex("00C1C2C3C4C5C6C7C8C9"));
    // A fixed time makes the formatted signing time predictable; without it the text check below
    // would depend on the clock.
    const auto now = std::chrono::sys_days{std::chrono::year{2031} / 2 / 3} + 4h + 5min + 6s;

    ByteVector signature, certificate, signingTime;
    ASSERT_EQ(SignXml(certificateDer, "ABC", scope, digest, TestKeySigner(), signature, certificate,
                      signingTime, now),
              0);
    EXPECT_EQ(Text(signingTime), "2031-02-03T04:05:06Z");
    EXPECT_EQ(certificate, certificateDer);

    // The page rebuilds the fragments from the returned values.
    const X509Ptr decoded = DecodeCertificate(certificate);
    ByteVector properties, signedInfo;
    std::string propertiesDigest, propertiesDigestHex;
    // Each argument must repeat what SignXml used, since a different time, serial or certificate
    // digest changes propertiesDigest, then SignedInfo, and the signature no longer matches.
    ASSERT_EQ(XadesBuilder::CreateSignedProperties("ABC", Text(signingTime),
                                                   Base64Encode(BuildIssuerSerial(decoded.get())),
                                                   Base64Encode(*DigestBytes("sha512", certificate)), 32,
                                                   properties, propertiesDigest, propertiesDigestHex),
              0);
    ASSERT_EQ(
        XadesBuilder::CreateSignedInfo("ABC", scope, Base64Encode(digest), propertiesDigest, 32, signedInfo),
        0);

    // The fragments go in byte for byte, although the surrounding elements declare the same
    // prefixes again. Exclusive canonicalisation ignores unused namespaces inherited from
    // ancestors, so the verifier derives the bytes that were signed. The inclusive form would add
    // xmlns:orvds to SignedProperties and change its digest.
    const std::string document = "<doc>" + data + "<orvds:Signature xmlns:orvds=\"" + kDs +
                                 "\" Id=\"orvxid-ABC\">" + Text(signedInfo) + "<orvds:SignatureValue>" +
                                 Base64Encode(signature) +
                                 "</orvds:SignatureValue><orvds:Object>"
                                 "<orvxades:QualifyingProperties xmlns:orvxades=\"" +
                                 kXades + "\" Target=\"#orvxid-ABC\">" + Text(properties) +
                                 "</orvxades:QualifyingProperties></orvds:Object></orvds:Signature></doc>";

    TempFolder folder;
    folder.Write("signed.xml", document);
    folder.Write("cert.pem", CertificatePem(certificate));
    // There is no DTD to say which attributes are identifiers, so the --id-attr options name them
    // for data and SignedProperties. Without them "#doc1" and "#xades-orvxid-ABC" couldn't be
    // resolved. Both output streams go to a file so that a failure can show the tool's message.
    const std::string command = std::string(ORV_XMLSEC1) + " --verify --pubkey-cert-pem " +
                                (folder.path / "cert.pem").string() + " --id-attr:Id data --id-attr:Id " +
                                kXades + ":SignedProperties " + (folder.path / "signed.xml").string() +
                                " > " + (folder.path / "out.txt").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream output(folder.path / "out.txt");
    const std::string log((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << log;

    // A changed signing time no longer matches the signed properties digest.
    std::string tampered = document;
    // Only the year's four characters change, so the XML stays well formed and the rejection comes
    // from the digest. The same command can run again because signed.xml is overwritten under its
    // old name.
    tampered.replace(tampered.find("2031-02-03"), 4, "2032");
    folder.Write("signed.xml", tampered);
    EXPECT_NE(std::system(command.c_str()), 0);
}

// GoogleTest accepts only letters, digits and underscores in parameter names and refuses empty
// ones, so the empty scope needs a word of its own.
INSTANTIATE_TEST_SUITE_P(Scopes, XadesDocumentTest, ::testing::Values("doc1", ""), [](const auto& scopeInfo) {
    return scopeInfo.param.empty() ? std::string("WholeDocument") : std::string("Element");
});

TEST(XadesSignatureTest, SameInputsGiveTheSameBytes) {
    const ByteVector certificate = MakeCertificate(Hex("0102"));
    // A 64-byte digest selects RSA with SHA-512. The signature method named in SignedInfo is the
    // PKCS #1 v1.5 kind, which uses no random salt, so equal input and an equal time must give
    // equal signatures.
    const ByteVector digest(64, 0x42);
    const auto now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + 0s;
    ByteVector signature1, signature2, certificate1, certificate2, time1, time2;
    ASSERT_EQ(SignXml(certificate, "X1", "s", digest, TestKeySigner(), signature1, certificate1, time1, now),
              0);
    ASSERT_EQ(SignXml(certificate, "X1", "s", digest, TestKeySigner(), signature2, certificate2, time2, now),
              0);
    EXPECT_EQ(signature1, signature2);
    EXPECT_EQ(time1, time2);
}

TEST(XadesSignatureTest, FailuresLeaveTheOutputsAlone) {
    const ByteVector certificate = MakeCertificate(Hex("0102"));
    struct Case {
        const char* what;
        ByteVector certificate;
        ByteVector digest;
        int signerCode;
        int expected;
    };
    // The first two rows have a signer that would report success, so their -1 must come from
    // SignXml's own checks. The others use a valid certificate and the accepted lengths 32, 48 and
    // 64, so the signer's code is the only cause of failure and must come back unchanged.
    const Case cases[] = {
        {"not a certificate", Hex("3003020101"), ByteVector(32, 1), 0, -1},
        {"digest of 20 bytes", certificate, ByteVector(20, 1), 0, -1},
        {"key usage period over", certificate, ByteVector(32, 1), -22, -22},
        {"no key", certificate, ByteVector(48, 1), -34, -34},
        {"PIN prompt cancelled", certificate, ByteVector(64, 1), -21, -21},
        {"wrong PIN", certificate, ByteVector(32, 1), -6, -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KeySigner signer = [&c](const EVP_MD*, const ByteVector&, ByteVector&) { return c.signerCode; };
        ByteVector signature{0xEE}, returned{0xEE}, time{0xEE};
        EXPECT_EQ(SignXml(c.certificate, "ABC", "", c.digest, signer, signature, returned, time), c.expected);
        EXPECT_EQ(signature, ByteVector{0xEE});
        EXPECT_EQ(returned, ByteVector{0xEE});
        EXPECT_EQ(time, ByteVector{0xEE});
    }
}

}  // namespace
}  // namespace Orv::Middleware::Signer
