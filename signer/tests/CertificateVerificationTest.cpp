// The verification of a chosen certificate against the user's "ROOT" and "CA" stores and its revocation
// status from `openssl ocsp` running as the responder on 127.0.0.1, and which certificates are offered for
// signing. The PKI is made for the run by make-test-pki.sh and the openssl command line, from the build's
// test keys.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/CertificateStore.h"
#include "signer/CertificateChecks.h"
#include "signer/CertificateStore.h"
#include "signer/SignerSettings.h"
#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Signer {
namespace {

namespace fs = std::filesystem;

void RunShell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool PortListens(int port) {
    return std::system(("ss -ltnH '( sport = :" + std::to_string(port) + " )' | grep -q .").c_str()) == 0;
}

bool PortInUse(int port) {
    return std::system(("ss -tanH '( sport = :" + std::to_string(port) + " )' | grep -q .").c_str()) == 0;
}

// A port that no socket uses now, below the kernel's range for outgoing connections (from 32768), so that no
// client connection can take it before the responder binds it.
int FreePort() {
    std::mt19937 random(std::random_device{}());
    for (;;) {
        const int port = 10000 + static_cast<int>(random() % 22000);
        if (!PortInUse(port)) return port;
    }
}

ByteVector ReadPemCertificate(const fs::path& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
    X509Ptr certificate(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    return certificate ? EncodeCertificate(certificate.get()) : ByteVector{};
}

class CertificateVerificationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("signer-verify-" + std::to_string(::getpid())));
        ocspPort_ = FreePort();
        const int closedPort = FreePort();
        RunShell("ORV_TEST_KEY_DIR='" + Orv::Testing::TestKeyFolder() +
                 "' bash '" SIGNER_TEST_DIR "/make-test-pki.sh' '" + dir_->string() + "' " +
                 std::to_string(ocspPort_));
        const std::string d = "cd '" + dir_->string() + "' && ";
        // Further certificates of the issuing CA: revoked, unknown to the responder, without AIA, with an
        // unreachable responder, and one without nonRepudiation.
        const auto issue = [&](const std::string& name, const std::string& extensions) {
            RunShell(d + "printf '" + extensions + "' > " + name + ".ext && openssl req -new -key '" +
                     Orv::Testing::CachedRsaKeyFile("pki-" + name) + "' -out " + name +
                     ".csr -subj /C=HR/CN=" + name + " >/dev/null 2>&1 && openssl x509 -req -in " + name +
                     ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile " + name +
                     ".ext -out " + name + ".pem >/dev/null 2>&1");
        };
        const std::string aia =
            "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(ocspPort_) + "/\\n";
        issue("revoked", "keyUsage=critical,nonRepudiation\\n" + aia);
        issue("unknown", "keyUsage=critical,nonRepudiation\\n" + aia);
        issue("noaia", "keyUsage=critical,nonRepudiation\\n");
        issue("unreachable",
              "keyUsage=critical,nonRepudiation\\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                  std::to_string(closedPort) + "/\\n");
        issue("authentication", "keyUsage=critical,digitalSignature\\n" + aia);
        issue("nokeyusage", aia);
        RunShell(d +
                 "printf 'R\\t%s\\t%s\\t%s\\tunknown\\t/C=HR/CN=revoked\\n' $(date -u -d '+30 days' "
                 "+%y%m%d%H%M%SZ) "
                 "$(date -u -d '-1 hour' +%y%m%d%H%M%SZ) $(openssl x509 -in revoked.pem -noout -serial | cut "
                 "-d= -f2) "
                 ">> index.txt");
        RunShell(
            d + "(openssl ocsp -index index.txt -port " + std::to_string(ocspPort_) +
            " -rsigner ocsp.pem -rkey ocsp.key -CA ca.pem -nmin 10 > ocsp.log 2>&1 & echo $! > ocsp.pid)");
        for (int i = 0; i < 200 && !PortListens(ocspPort_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static void TearDownTestSuite() {
        std::ifstream pidFile(*dir_ / "ocsp.pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0) ::kill(pid, SIGTERM);
        fs::remove_all(*dir_);
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(PortListens(ocspPort_)) << "the OCSP responder did not start";
        // This thread's certificate stores live in the test's folder: the root and the issuing CA.
        storeRoot_ = *dir_ / ("stores-" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(storeRoot_);
        Platform::SetThreadStoreRoot(storeRoot_.string());
        Platform::CertificateStore::OpenCurrentUser("ROOT")->AddEncodedCertificate(
            Pem("root"), Platform::AddDisposition::UseExisting);
        Platform::CertificateStore::OpenCurrentUser("CA")->AddEncodedCertificate(
            Pem("ca"), Platform::AddDisposition::UseExisting);
    }
    void TearDown() override { Platform::SetThreadStoreRoot(std::nullopt); }

    static ByteVector Pem(const std::string& name) { return ReadPemCertificate(*dir_ / (name + ".pem")); }

    static fs::path* dir_;
    static int ocspPort_;
    fs::path storeRoot_;
};

fs::path* CertificateVerificationTest::dir_ = nullptr;
int CertificateVerificationTest::ocspPort_ = 0;

TEST_F(CertificateVerificationTest, ChainAndOcspTable) {
    struct Case {
        const char* certificate;
        int result;
    };
    const Case cases[] = {
        {"card", 0},           // good
        {"revoked", -26},      // revoked
        {"unknown", -25},      // the responder does not know it
        {"noaia", -25},        // no responder named
        {"unreachable", -25},  // nobody answers at the named responder
        {"root", -25},         // the trust anchor itself has no issuer to ask
        {"tls", -25},          // issued by the root, no responder named
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        EXPECT_EQ(VerifyCertificate(Pem(c.certificate)), c.result);
    }
}

TEST_F(CertificateVerificationTest, WithoutTheTrustAnchorTheChainFails) {
    const auto root = Platform::CertificateStore::OpenCurrentUser("ROOT");
    for (const auto& entry : root->Enumerate())
        if (!entry->IsReadOnly()) root->DeleteCertificate(*entry);
    EXPECT_EQ(VerifyCertificate(Pem("card")), -25);
    EXPECT_EQ(VerifyCertificate(ByteVector{0x30, 0x03, 0x02, 0x01, 0x01}), -1);
}

// The stores are decoded once and kept while they hold the same certificates; a change is seen by the next
// verification.
TEST_F(CertificateVerificationTest, KeptStoresFollowEachChange) {
    const X509Ptr card = DecodeCertificate(Pem("card"));
    const X509Ptr first = GetIssuerCertificate(card.get());
    const X509Ptr again = GetIssuerCertificate(card.get());
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first.get(), again.get()) << "the unchanged store was decoded again";
    EXPECT_EQ(VerifyCertificate(Pem("card")), 0);

    const auto root = Platform::CertificateStore::OpenCurrentUser("ROOT");
    const auto ca = Platform::CertificateStore::OpenCurrentUser("CA");
    for (const auto& entry : root->Enumerate())
        if (!entry->IsReadOnly()) {
            ASSERT_TRUE(root->DeleteCertificate(*entry));
        }
    EXPECT_EQ(VerifyCertificate(Pem("card")), -25) << "the anchor taken out is still trusted";
    ASSERT_TRUE(root->AddEncodedCertificate(Pem("root"), Platform::AddDisposition::New));
    EXPECT_EQ(VerifyCertificate(Pem("card")), 0) << "the anchor put back is not trusted";

    for (const auto& entry : ca->Enumerate()) ASSERT_TRUE(ca->DeleteCertificate(*entry));
    EXPECT_EQ(GetIssuerCertificate(card.get()), nullptr) << "the issuer taken out is still found";
    EXPECT_EQ(VerifyCertificate(Pem("card")), -25);
    ASSERT_TRUE(ca->AddEncodedCertificate(Pem("ca"), Platform::AddDisposition::New));
    const X509Ptr back = GetIssuerCertificate(card.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), first.get()), 0);
    EXPECT_EQ(VerifyCertificate(Pem("card")), 0);
}

// An answer for the card certificate signed by the responder, with the given validity window.
OcspResponsePtr BuildResponse(const X509* certificate, const X509* issuer, const fs::path& dir,
                              long thisOffset, long nextOffset) {
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file((dir / "ocsp.key").c_str(), "r"),
                                                      BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr);
    X509Ptr signer = DecodeCertificate(ReadPemCertificate(dir / "ocsp.pem"));
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate, issuer);
    ASN1_TIME* thisUpdate = X509_gmtime_adj(nullptr, thisOffset);
    ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, nextOffset);
    OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, thisUpdate, nextUpdate);
    OCSP_basic_sign(basic, signer.get(), key, EVP_sha256(), nullptr, 0);
    OcspResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic));
    OCSP_CERTID_free(id);
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    OCSP_BASICRESP_free(basic);
    EVP_PKEY_free(key);
    return response;
}

TEST_F(CertificateVerificationTest, AnAnswerOutsideItsValidityWindowCountsAsUnknown) {
    const X509Ptr card = DecodeCertificate(Pem("card"));
    const X509Ptr ca = DecodeCertificate(Pem("ca"));
    const X509Ptr root = DecodeCertificate(Pem("root"));
    OcspRequestPtr request(OCSP_REQUEST_new());
    ASSERT_TRUE(AddOcspRequestEntry(request.get(), card.get(), ca.get()));
    const long day = 86400;
    EXPECT_EQ(EvaluateOcspResponse(BuildResponse(card.get(), ca.get(), *dir_, -60, day).get(), request.get(),
                                   ca.get()),
              0);
    // Stale: its next update is past.
    EXPECT_EQ(EvaluateOcspResponse(BuildResponse(card.get(), ca.get(), *dir_, -2 * day, -day).get(),
                                   request.get(), ca.get()),
              -1);
    // From the future.
    EXPECT_EQ(EvaluateOcspResponse(BuildResponse(card.get(), ca.get(), *dir_, day, 2 * day).get(),
                                   request.get(), ca.get()),
              -1);
    // Signed by a responder the expected issuer did not certify.
    EXPECT_EQ(EvaluateOcspResponse(BuildResponse(card.get(), ca.get(), *dir_, -60, day).get(), request.get(),
                                   root.get()),
              -1);
}

TEST_F(CertificateVerificationTest, OnlyNonRepudiationCertificatesOfAcceptedIssuersAreOffered) {
    const auto accepted = DefaultAcceptedIssuers();
    EXPECT_TRUE(IsOfferedForSigning(Pem("card"), accepted));
    EXPECT_FALSE(IsOfferedForSigning(Pem("authentication"), accepted));  // an authentication certificate
    EXPECT_FALSE(IsOfferedForSigning(Pem("nokeyusage"), accepted));      // no key-usage extension
    EXPECT_FALSE(IsOfferedForSigning(Pem("tls"), accepted));             // another issuer
    EXPECT_FALSE(IsOfferedForSigning(
        Pem("card"), {EncodeIssuerName("HR", "Vestrima d.d.", "VATHR-00000000001", "VESTRIMA")}));
}

}  // namespace
}  // namespace Orv::Middleware::Signer
