// PfxFile against PKCS#12 files made by openssl pkcs12: the codes of every refusal, legacy encryption, and
// the key handed over as PKCS #1 DER with the certificate it belongs to.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCoreApplication>

#include "client/PfxFile.h"
#include "client/tests/Pkcs12Files.h"
#include "terminal/TerminalException.h"

using Orv::Middleware::Client::PfxFile;
using Orv::Middleware::Client::Testing::Pkcs12Files;
using Orv::Middleware::Terminal::TerminalException;

namespace {

// A table of files and passwords drives PfxFile::Load through its successes and refusals, and two
// further tests check that the loaded key matches its certificate and that a failed load empties
// the object. Files() makes the key pairs and exports on its first call and hands the same folder
// to later callers, so the tests share the files and only read them. The made flag is set last: if
// an openssl run throws half way, the next call starts over instead of using an incomplete set.
// Each test has its own PfxFile, so a result can only carry over where a test loads twice.
Pkcs12Files& Files() {
    static Pkcs12Files files;
    static bool made = false;
    if (!made) {
        files.MakeKey("rsa2048", "rsa:2048");
        files.MakeKey("rsa1024", "rsa:1024");
        files.MakeKey("rsa3072", "rsa:3072");
        files.MakeKey("ec", "ec");
        files.Export("rsa2048", "plain", "secret");
        files.Export("rsa2048", "empty-password", "");
        files.Export("rsa1024", "small", "secret");
        files.Export("rsa2048", "legacy", "secret", Pkcs12Files::KeyAndCertificate, true);
        files.Export("rsa3072", "large", "secret");
        files.Export("ec", "ec", "secret");
        files.Export("rsa2048", "no-key", "secret", Pkcs12Files::CertificateOnly);
        files.Export("rsa2048", "no-certificate", "secret", Pkcs12Files::KeyOnly);
        // The PEM text of a certificate: the file exists and opens, so the refusal has to come
        // from decoding it (-15) and not from opening it (-14).
        files.Write("not-pkcs12.p12", Pkcs12Files::Run({"x509", "-in", files.Path("rsa2048.pem")}));
        made = true;
    }
    return files;
}

struct Case {
    const char* file;
    const char* password;
    int code;  // 0: loads
    // Compared as a prefix, since some messages go on with text that the table does not fix. Not
    // looked at when code is 0.
    const char* message;
};

class PfxFileTable : public testing::TestWithParam<Case> {};

TEST_P(PfxFileTable, LoadsOrRefusesWithItsCode) {
    const Case& c = GetParam();
    PfxFile pfx;
    const QString path = Files().Path(c.file);
    if (c.code == 0) {
        ASSERT_NO_THROW(pfx.Load(path.toStdString(), c.password));
        ASSERT_TRUE(pfx.GetCertificate());
        // Stops the test on a shorter key, so that the index below stays within the vector.
        ASSERT_GE(pfx.GetPrivateKey().size(), 2u);
        // 0x30 is the DER tag of a SEQUENCE, the outermost element of a PKCS #1 key.
        EXPECT_EQ(pfx.GetPrivateKey()[0], 0x30);
        return;
    }
    try {
        pfx.Load(path.toStdString(), c.password);
        // FAIL() leaves the test, so the checks after the catch block run only after a refusal.
        FAIL() << "loaded " << c.file;
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), c.code) << e.what();
        // rfind with position 0 can only match at the start, so 0 means that the message begins
        // with the expected text, and anything else gives npos.
        EXPECT_EQ(std::string(e.GetMessage()).rfind(c.message, 0), 0u) << e.GetMessage();
    }
    EXPECT_FALSE(pfx.GetCertificate());
    EXPECT_TRUE(pfx.GetPrivateKey().empty());
}

// The files differ from plain.p12 in one respect each, so a code points to one cause. By key size,
// 1024 and 2048 bits load and 3072 is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, PfxFileTable,
    testing::Values(
        Case{"plain.p12", "secret", 0, ""}, Case{"small.p12", "secret", 0, ""},
        Case{"empty-password.p12", "", 0, ""}, Case{"legacy.p12", "secret", 0, ""},
        Case{"plain.p12", "wrong", -16, "Error parsing PFX file. Error: "},
        Case{"legacy.p12", "wrong", -16, "Error parsing PFX file. Error: "},
        Case{"empty-password.p12", "secret", -16, "Error parsing PFX file. Error: "},
        Case{"ec.p12", "secret", -19, "Error parsing PFX file. Private key type is not valid."},
        Case{"large.p12", "secret", -20, "Error parsing PFX file. Private key size is not valid."},
        Case{"no-key.p12", "secret", -17, "Error parsing PFX file. Private key not found."},
        Case{"no-certificate.p12", "secret", -18, "Error parsing PFX file. User certificate not found."},
        Case{"not-pkcs12.p12", "secret", -15, "Error reading PFX file. Error: "},
        Case{"missing.p12", "secret", -14, "Unable to open file "}),
    [](const testing::TestParamInfo<Case>& param) {
        std::string name = param.param.file;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        // Test names must be unique and may hold only letters, digits and underscores. plain.p12
        // is listed twice, so the index tells them apart: plain_p12_0 and plain_p12_4.
        return name + "_" + std::to_string(param.index);
    });

// The key handed over is the file's key in PKCS #1 form, and the certificate the one exported with it.
TEST(PfxFile, KeyIsPkcs1DerOfTheCertificatesKey) {
    PfxFile pfx;
    pfx.Load(Files().Path("legacy.p12").toStdString(), "secret");
    const QByteArray expected = Files().CertificateDer("rsa2048");
    EXPECT_EQ(pfx.GetCertificate()->GetDer(), std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(pfx.GetCertificate()->GetKeyBits(), 2048);

    // d2i functions move the pointer they are given past what they read, so they get a copy and
    // not the start of the buffer.
    const unsigned char* cursor = pfx.GetPrivateKey().data();
    EVP_PKEY* key =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(pfx.GetPrivateKey().size()));
    ASSERT_NE(key, nullptr) << "not an RSAPrivateKey";
    const auto der = pfx.GetCertificate()->GetDer();
    const unsigned char* certificateCursor = der.data();
    X509* certificate = d2i_X509(nullptr, &certificateCursor, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative results mean different or not
    // comparable. X509_get0_pubkey lends the certificate's key, which is why only two objects are
    // freed below.
    EXPECT_EQ(EVP_PKEY_eq(key, X509_get0_pubkey(certificate)), 1);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// A second load empties what the first one read before it fails.
TEST(PfxFile, FailedLoadLeavesNothingOfAnEarlierOne) {
    PfxFile pfx;
    pfx.Load(Files().Path("plain.p12").toStdString(), "secret");
    // The file is the same and only the password differs, so anything still held afterwards would
    // come from the first load.
    EXPECT_THROW(pfx.Load(Files().Path("plain.p12").toStdString(), "wrong"), TerminalException);
    EXPECT_FALSE(pfx.GetCertificate());
    EXPECT_TRUE(pfx.GetPrivateKey().empty());
}

}  // namespace
