// End to end through a private pcscd: a blank simulated national eID card is configured from a job (EF.SOD
// from a stand-in gateway on 127.0.0.1), personalized and activated as the Client does it; then real PKCS#11
// clients log in to OrvEidPkcs11 with the job's PIN and sign with the job's key, and openssl verifies the
// signature against the job's certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "JobDocumentH.h"
#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/TestGateway.h"
#include "terminal/perso/tests/TestJob.h"
#include "terminal/winscard/Card.h"
#include "testing/pcscrig/PcscdTest.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::TestGateway;

constexpr char JobPin[] = "590317";

std::string Base64(const ByteVector& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The gateway stand-in: reads one framed request, answers a header, an empty line and an object 77 82 over
// the SHA-256 of the request body.
class SodGateway {
public:
    SodGateway()
        : gateway_([this](int connection) {
              const ByteVector first = TestGateway::ReadExactly(connection, 1);
              if (first.size() != 1) return;
              std::size_t length = first[0];
              if (first[0] == 0x81 || first[0] == 0x82) {
                  const ByteVector more = TestGateway::ReadExactly(connection, first[0] & 0x03);
                  length = 0;
                  for (std::uint8_t b : more) length = length << 8 | b;
              }
              const ByteVector body = TestGateway::ReadExactly(connection, length);
              body_.assign(body.begin(), body.end());
              ByteVector reply{'S', 't',  'a',  't',  'u',  's',  ':',  ' ',  'O',
                               'K', '\r', '\n', '\r', '\n', 0x77, 0x82, 0x00, 0x20};
              reply.resize(reply.size() + SHA256_DIGEST_LENGTH);
              SHA256(body.data(), body.size(), reply.data() + reply.size() - SHA256_DIGEST_LENGTH);
              ByteVector frame{static_cast<std::uint8_t>(reply.size())};
              frame.insert(frame.end(), reply.begin(), reply.end());
              TestGateway::Write(connection, frame);
              TestGateway::WaitForClose(connection);
          }) {}
    int Port() const { return gateway_.Port(); }
    const std::string& Body() const { return body_; }

private:
    std::string body_;
    TestGateway gateway_;
};

// A first run of the configuration that the card stops: by an error answer, or by leaving the reader in the
// middle of it (it is put back). The commands are counted from the first run's start.
struct Interruption {
    const char* name;
    const char* bridgeCommand;  // nothing: the first run completes
    bool cardLeaves;
};

std::ostream& operator<<(std::ostream& out, const Interruption& interruption) {
    return out << interruption.name;
}

class OrvEidPersonalizationPcscdTest : public Orv::Testing::PcscdTest,
                                       public ::testing::WithParamInterface<Interruption> {
protected:
    Orv::Testing::PcscRigOptions RigOptions() const override {
        Orv::Testing::PcscRigOptions options;
        options.profile = "BlankOrvEidCard";
        return options;
    }

    // The card class object over a fresh connection, as the Client has after it reconnected and reloaded.
    std::shared_ptr<Card> Connect() {
        auto connection = std::make_shared<WinSCard::Card>(Context(), Rig().ReaderName());
        return AtrRegistry::Instance().CreateCard(Rig().ReaderName(), connection->GetAtr(), connection, true);
    }

    // One run of the configuration on the blank card, with a gateway of its own for EF.SOD; the gateway's
    // request body.
    std::string Configure(const JobDocument::Job& job) {
        SodGateway gateway;
        std::ofstream(GetModuleSettingsPath())
            << "[Sod]\nAddress = 127.0.0.1\nPort = " << gateway.Port() << "\nTimeout = 10000\n";
        const auto card = Connect();
        EXPECT_EQ(card->GetTypeName(), "OrvEidCard");
        TransactionScope transaction(card);
        card->Configure(RequireChipData(job.Card->at(0)));
        return gateway.Body();
    }
};

TEST_P(OrvEidPersonalizationPcscdTest, BlankCardIsConfiguredActivatedAndSignsThroughPkcs11) {
    Testing::TestKeyFile keys;
    keys.Write(Testing::TestDeploymentKeys(), 0600);
    struct RemoveSettings {
        std::string path;
        ~RemoveSettings() { std::filesystem::remove(path); }
    } removeSettings{GetModuleSettingsPath()};

    const Sim::TestCredential authentication =
        Sim::TestCredentials::Make(Sim::CertificateRole::Authentication, "End-to-end holder");
    const Sim::TestCredential signature =
        Sim::TestCredentials::Make(Sim::CertificateRole::Signature, "End-to-end holder (signature)");
    const Sim::TestCredential ca =
        Sim::TestCredentials::Make(Sim::CertificateRole::Signature, "End-to-end CA");
    Cas::JobDocumentReader reader;
    const JobDocument::Job& job =
        reader.Read(Testing::FullOrvEidJob(authentication, signature, ca, JobPin).Xml());

    // Personalization: Configure on the blank card (status 1), then Personalize after a reconnect. A first
    // run that the card stopped half-way is simply run again.
    InstallConfigurationScripts();
    const Interruption& interruption = GetParam();
    if (interruption.bridgeCommand != nullptr) {
        Rig().BridgeCommand(interruption.bridgeCommand);
        EXPECT_THROW(Configure(job), TerminalException) << "the first run went through its interruption";
        if (interruption.cardLeaves) Rig().InsertCard();
    }
    const std::string body = Configure(job);
    SetConfigurationScript(OrvEidCard::ClassName, nullptr);
    // The gateway got data group 1, EF.SN, form-encoded.
    EXPECT_EQ(body.rfind("workerName=MRTDSODSigner&dataGroup1=", 0), 0u) << body;
    // Its Base64 "WgpDUk8AABorPE3/" ends in "/", which goes as %2F.
    std::string group1;
    for (char c : Base64(Hex("5A0A43524F00001A2B3C4DFF")))
        group1 += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    EXPECT_NE(body.find("dataGroup1=" + group1 + "&"), std::string::npos) << body;
    {
        const auto card = Connect();
        TransactionScope transaction(card);
        EXPECT_EQ(card->GetObject<AppletStatus>("", CacheFlags::FromCard)->GetStatus(), AppletConfigured);
        card->Personalize(0, 0);
    }

    // Activation as the Client runs it under a type-4 channel: the holder keeps the job's PIN as the new
    // authentication PIN, sets the signature PIN and the PUK, and the card goes to ACTIVATED.
    {
        const auto card = Connect();
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        const auto authPin = card->GetObject<Pin>("02", CacheFlags::FromCache | CacheFlags::FromCard);
        authPin->Change(JobPin, JobPin);
        authPin->Verify(JobPin);
        card->GetObject<Pin>("01", CacheFlags::FromCache | CacheFlags::FromCard)->Unblock("73910452");
        card->GetObject<Pin>("05", CacheFlags::FromCache | CacheFlags::FromCard)->Unblock("7391045286");
        const auto status = card->GetObject<AppletStatus>("", CacheFlags::FromCache | CacheFlags::FromCard);
        status->SetStatus(AppletActivated);
        EXPECT_EQ(status->GetStatus(), AppletActivated);
    }

    // PKCS#11: log in with the job's PIN, sign with the job's key, verify against the certificate read from
    // the token, which must be the job's.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("orv-e2e-sign-" + std::to_string(::getpid()));
    std::filesystem::remove_all(work);
    ::setenv("PKCS11_PIN", JobPin, 1);
    // The PKCS#11 client is a system program: in a sanitizer build it needs the runtime our module links.
    const std::string command = std::string("env ") + ORV_CLIENT_ENVIRONMENT + " " + ORV_SIGN_AND_VERIFY +
                                " --module " + ORV_PKCS11_MODULE +
                                " --token-label 'ORV eID Card (Identification)' --work " + work.string() +
                                " > " + (work.string() + ".log") + " 2>&1";
    const int status = std::system(command.c_str());
    ::unsetenv("PKCS11_PIN");
    std::stringstream log;
    log << std::ifstream(work.string() + ".log").rdbuf();
    EXPECT_EQ(status, 0) << log.str() << Rig().Logs();
    EXPECT_NE(log.str().find("OK:"), std::string::npos) << log.str();

    std::ifstream certificateFile(work / "cert.der", std::ios::binary);
    const ByteVector certificate((std::istreambuf_iterator<char>(certificateFile)),
                                 std::istreambuf_iterator<char>());
    EXPECT_EQ(certificate, authentication.certificate);
    std::filesystem::remove_all(work);
    std::filesystem::remove(work.string() + ".log");
}

// The first run is stopped in its card phase, early and late.
INSTANTIATE_TEST_SUITE_P(Runs, OrvEidPersonalizationPcscdTest,
                         ::testing::Values(Interruption{"Uninterrupted", nullptr, false},
                                           Interruption{"CardErrorEarly", "answer-at 40 6F00", false},
                                           Interruption{"CardPulledLate", "remove-at 120", true}),
                         [](const ::testing::TestParamInfo<Interruption>& run) { return run.param.name; });

}  // namespace
}  // namespace Orv::Middleware::Terminal
