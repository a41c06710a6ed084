// The Nal corporate card's configuration script on a simulated blank applet: the golden card of a full and
// of a minimal job (with the deployment's default PIN and initial key), the job and setting defects, and the
// progress lines.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "JobDocumentH.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/NalCardScript.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/ScriptTestSupport.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/CachedKeys.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

using namespace Testing;

// The file rules below serve twice: as the middle column of a file row and, cut out of that row
// again, as the rules of the expected FCP. A change here therefore moves both expectations
// together.
constexpr char PublicRules[] = "7BFFFFFFFFA600";
constexpr char HolderRules[] = "7BADFFFFFFA6A67BFFFFFFFFAEA77BFFFFFFFFAFAD";
// One group longer than the constant of the same name in the eID card's test: 7BFFFFFFFFAFFF is
// added at the end. The two strings are not interchangeable.
constexpr char CertificateRules[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF7BFFFFFFFFAFFF";
constexpr char FolderRules[] = "7AFFFFFFFFAD";
constexpr char PrivateKeyRules[] = "FBA6A6BAA6A6A6FBBABABABABAA7FBAEAEFFAEAEADFBFFFFFFFFAFFF";
// The two PINs differ in value, so reading the card's PIN back tells which source the script used.
// Both are six digits long, so one expected row, ending in 82#6, fits the full and the minimal
// job.
constexpr char JobPin[] = "918273";
constexpr char DefaultPin[] = "246810";

// The initial key's CRT components, 128 bytes each, as the key file holds them.
std::string InitialKeyHex(EVP_PKEY* key) {
    // Five components of 128 bytes make 640 bytes, or 1280 hex digits, in the order p, q, dP, dQ,
    // qInv. The result has no separators, so position alone tells the components apart.
    std::string hex;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* number = nullptr;
        EVP_PKEY_get_bn_param(key, name, &number);
        // Padding on the left keeps a component with leading zero bytes at 128 bytes. Without it a
        // shorter number would shift every component after it.
        Sim::Bytes bytes(128);
        BN_bn2binpad(number, bytes.data(), 128);
        BN_clear_free(number);
        hex += Hx(bytes);
    }
    return hex;
}

// The static pointer keeps the key alive until the process ends, so callers borrow the raw pointer
// and must not free it. The settings and the signature check both come here and so mean the same
// key.
EVP_PKEY* InitialKey() {
    static const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("nal-card-initial");
    return key.get();
}

// The Nal section: its personalisation set, default PIN and initial key (continued on indented lines).
std::string NalSettings(bool withDefaultPin, bool withInitialKey) {
    const auto perso = Sim::TestKeys::Pair("DevPerso/NalCorporateCard");
    std::string text = "[NalCorporateCard]\nDevPersoEnc = " + Sim::ToHex(perso.ke) +
                       "\nDevPersoMac = " + Sim::ToHex(perso.km) + "\n";
    if (withDefaultPin) text += "DefaultPin = " + HexOf(DefaultPin) + "\n";
    if (withInitialKey) {
        const std::string key = InitialKeyHex(InitialKey());
        // The key's own line takes the first 64 digits, and the loop puts the rest on lines that
        // start with two blanks. For 1280 digits that makes 1 + 19 lines.
        text += "InitialPrivateKey = " + key.substr(0, 64) + "\n";
        for (std::size_t at = 64; at < key.size(); at += 64) text += "  " + key.substr(at, 64) + "\n";
    }
    return text;
}

// The progress lines in the order the script must write them. A minimal job still has its default
// PIN and initial key put on the card, as the object table of its test shows, but without lines
// for SDO.PinCH or for personalising the private keys. The list follows the job's content, not the
// card's.
std::vector<std::string> NalProgress(bool full) {
    std::vector<std::string> lines{"Configure...", "Prepare EF.SN file.", "Prepare EF.Identity file.",
                                   "Prepare EF.CardInfo file."};
    if (full) lines.insert(lines.end(), {"Prepare EF.CertCHAuth file.", "Prepare EF.CertCHSign file."});
    const auto pair = [&](const std::string& what, const std::string& kind) {
        lines.push_back("Create " + what + " " + kind + ".");
        lines.push_back("Personalize " + what + " " + kind + ".");
    };
    lines.push_back("Delete existing EF.SN file.");
    pair("EF.SN", "file");
    lines.push_back("Create DF.Data folder.");
    pair("EF.Identity", "file");
    pair("EF.CardInfo", "file");
    lines.push_back("Create DF.Cert folder.");
    pair("EF.CertCHAuth", "file");
    pair("EF.CertCHSign", "file");
    if (full) {
        lines.push_back("Prepare EF.Picture file.");
        pair("EF.Picture", "file");
        pair("SDO.PinCH", "object");
    }
    lines.insert(lines.end(), {"Create SDO.PrKCHAuth object.", "Create SDO.PrKCHSign object."});
    if (full)
        lines.insert(lines.end(), {"Personalize SDO.PrKCHAuth object.", "Personalize SDO.PrKCHSign object."});
    for (const char* name : {"DevPerso", "DevUser", "DevAdmin"}) pair(std::string("SDO.") + name, "object");
    // Environments 1 to 5 get a create line alone, matching the five empty entries of crts in
    // NalObjects. Numbers 11 and 12 are not expected on this card.
    for (int n = 1; n <= 5; ++n) lines.push_back("Create SDO.SE#" + std::to_string(n) + " object.");
    for (int n : {6, 7, 8, 9, 10, 13, 14, 15}) pair("SDO.SE#" + std::to_string(n), "object");
    lines.push_back("Set applet status to CONFIGURED.");
    return lines;
}

// Expected rows, keyed by class and reference. Where a row shows a number sign, the value is
// replaced by its length in bytes, so 82#6 is a six-byte value under tag 82. The secrets are
// therefore compared elsewhere: the PIN by PinValue and a private key by a signature.
std::map<std::string, std::string> NalObjects(bool keys) {
    const auto secretKey = [](const std::string& rules) {
        return "A0=9A01009B0100" + Tlv("A1", Tlv("8C", rules)) + "80020010 A2=90#1691#16";
    };
    std::map<std::string, std::string> objects{
        {"81/02", "A0=9A01069B01069C02FF009D02FF00" +
                      Tlv("A1", Tlv("8C", "F3A7A7FFA6A6F3FFFFFFAEA7F3FFFFFFFFAD")) +
                      Tlv("A5", "010101020102030102") + " 7F41=80010881010682#6"},
        {"8A/10", secretKey("AB8811F43A3594427679")},
        {"8A/0C", secretKey("ABB14D0148F6BD018ECC3510D6EC35")},
        {"8A/0A", secretKey("ABB14D0148F6BD018ECC3510D6EC35")},
    };
    for (const char* reference : {"01", "02"}) {
        objects[std::string("90/") + reference] =
            "A0=9E0100" + Tlv("A1", Tlv("8C", PrivateKeyRules)) + "80020100";
        if (keys) objects[std::string("90/") + reference] += " 7F48=92#12893#12894#12895#12896#128";
    }
    // lists and crts are read with n - 1, so both need ten entries in the order of environments 1
    // to 10. Numbers 13 to 15 are added by hand after the loop.
    const char* lists[] = {"01", "02", "03", "04", "05", "0102030405", "0102030405", "03", "04", "04"};
    const std::string user = "A40980018C83010C9501C0A40A80019E5F4C0100950180";
    const std::string admin = "A40980018C83010A9501C0A40A80019E5F4C0101950180";
    const std::string crts[] = {"",   "",
                                "",   "",
                                "",   "A40980018C8301109501C0",
                                user, user + "A409800100830102950108",
                                user, user + "A409800100830102950108"};
    const auto environment = [&](int n, const std::string& list, const std::string& crt) {
        char name[8];
        std::snprintf(name, sizeof name, "FB/%02X", n);
        objects[name] = "A0=" + Tlv("A1", Tlv("8C", "83FF2783FF2D")) + Tlv("A5", Tlv("01", list)) +
                        (crt.empty() ? "" : " 7B=" + crt);
    };
    for (int n = 1; n <= 10; ++n) environment(n, lists[n - 1], crts[n - 1]);
    environment(13, "0102030405", admin);
    environment(14, "03", admin);
    environment(15, "04", admin);
    return objects;
}

// One row of the file table: size in bytes, rules and padded content, separated by single blanks.
// The full job's test splits such rows at those blanks again, so neither the order nor the
// separators may change alone.
std::string Ef(std::size_t size, const std::string& rules, const std::string& content) {
    return std::to_string(size) + " " + rules + " " + Padded(content, size);
}

class NalScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log_ = new TerminalLog(); }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void SetUp() override {
        keys_.Write(TestDeploymentKeys() + NalSettings(true, true), 0600);
        // Discards what earlier tests left in the shared log, or their progress lines would appear
        // in this test's list.
        log_->Take();
    }

    static TestChipData FullJob() {
        TestChipData job =
            FullOrvEidJob(*Sim::TestCredentials::Authentication(), *Sim::TestCredentials::Signature(),
                          *Sim::TestCredentials::Signature(), JobPin);
        // The eID job ends with a certificate in the CA's place, for which the golden card has no
        // file, so it is dropped again. Employer then fills identity field 08, which the eID
        // card's test leaves empty.
        job.certificates.pop_back();
        job.texts.push_back({"Employer", "NAL"});
        return job;
    }
    static TestChipData MinimalJob() {
        TestChipData job;
        job.symmetricKeys = {TestChipData::SymmetricKey("3", JobAdminKeys().ke, JobAdminKeys().km)};
        return job;
    }

    void Configure(const TestChipData& job) {
        const JobDocument::Job& document = reader_.Read(job.Xml());
        simulated_.ClearTrace();
        ConfigureNalCorporateCard(*card_, RequireChipData(document.Card->at(0)));
    }

    std::vector<std::string> Progress() {
        const auto lines = log_->Take();
        std::vector<std::string> progress;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress), IsProgress);
        return progress;
    }

    // Signs with a private key of the card after the holder's PIN, and tells which key pair made it.
    bool SignsWith(const char* reference, const std::string& pin, EVP_PKEY* expected) {
        TransactionScope transaction(card_);
        SecureChannelScope channel(card_, SecureChannelType::BuiltInKeys);
        card_->GetObject<Pin>("02", CacheFlags::FromCard)->Verify(pin);
        ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
        digestInfo.resize(digestInfo.size() + 32, 0x44);
        const ByteVector signature =
            card_->GetObject<PrivateKey>(reference, CacheFlags::FromCard)->SignWithKey(digestInfo);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(
            EVP_PKEY_CTX_new(expected, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_verify_recover_init(verify.get());
        ByteVector recovered(256);
        std::size_t length = recovered.size();
        // Recovering undoes the RSA operation with the public half of the expected key and strips
        // the padding. A signature made by another key does not yield the input, so it ends in
        // false here or at the comparison below.
        if (EVP_PKEY_verify_recover(verify.get(), recovered.data(), &length, signature.data(),
                                    signature.size()) != 1)
            return false;
        recovered.resize(length);
        return recovered == digestInfo;
    }

    TestKeyFile keys_;
    Sim::SimulatedCard simulated_{Sim::Profiles::BlankNalCorporateCard()};
    std::shared_ptr<NalCorporateCard> card_ = std::make_shared<NalCorporateCard>(
        "Reader", Sim::ToHex(simulated_.Atr()), std::make_shared<Sim::SimulatedCardHandler>(simulated_), true,
        "NalCorporateCard");
    Cas::JobDocumentReader reader_;
    static TerminalLog* log_;
};
TerminalLog* NalScriptTest::log_ = nullptr;

TEST_F(NalScriptTest, FullJobGivesTheGoldenCard) {
    Configure(FullJob());
    // All thirteen identity fields.
    const std::string identity =
        Tlv("01", Tlv("01", Text("ANA")) + Tlv("02", Text("HORVAT")) + Tlv("03", Text("19800214")) +
                      Tlv("04", Text("ZAGREB")) + Tlv("05", Text("F")) + Tlv("06", Text("ZAGREB, ILICA 1")) +
                      Tlv("07", Text("12345678903")) + Tlv("08", Text("NAL")) + "09000A000B000C00" +
                      Tlv("0D", Text("HRV")));
    const std::string cardInfo =
        Tlv("04", Tlv("01", Text("112233445")) + Tlv("02", Text("20260101")) + Tlv("03", Text("20360101")) +
                      Tlv("04", Text("PU ZAGREB")) + Tlv("05", Text("HRV")));
    const Sim::Bytes picture = *FullJob().picture;
    const auto& auth = Sim::TestCredentials::Authentication()->certificate;
    const auto& sign = Sim::TestCredentials::Signature()->certificate;
    // The picture file has 4 bytes more than the picture, room for tag 02 and a three-byte length.
    // The certificate files have a fixed 3072 bytes whatever the certificate's size.
    const std::map<std::string, std::string> files{
        {"D003", Ef(12, PublicRules, "5A0A43524F00001A2B3C4DFF")},
        {"2F00", Ef(64, "03FF00", "")},  // the blank applet's EF.DIR, left alone
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", Ef(260, HolderRules, identity)},
        {"CD00CD02", Ef(picture.size() + 4, HolderRules, Tlv("02", Hx(picture)))},
        {"CD00CD03", Ef(260, HolderRules, cardInfo)},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", Ef(3072, CertificateRules, Tlv("03", Hx(auth)))},
        {"C000C002", Ef(3072, CertificateRules, Tlv("03", Hx(sign)))},
    };
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), files);
    std::map<std::string, std::string> fcps;
    for (const auto& [path, line] : files) {
        if (path == "2F00") continue;
        const std::string id = path.substr(path.size() - 4);
        const auto space = line.find(' ');
        const std::string size = line.substr(0, space);
        // In the row of D003 the first blank follows 12 and the second follows the rules, which
        // are what lies between. A folder's row has no second blank: find then gives npos, the
        // count becomes huge and substr stops at the end of the row.
        const std::string rules = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        fcps[id] = size == "DF" ? DfFcp(id, rules) : EfFcp(id, std::stoul(size), rules);
    }
    EXPECT_EQ(CreatedFcps(simulated_), fcps);
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), NalObjects(true));
    EXPECT_EQ(simulated_.Profile().securityObjects.PinValue(0x02), JobPin);
    EXPECT_EQ(simulated_.Profile().appletStatus, 2);
    EXPECT_EQ(Progress(), NalProgress(true));
    // The job's keys replaced the initial key.
    EXPECT_TRUE(SignsWith("01", JobPin, Sim::TestCredentials::Authentication()->key.get()));
}

// The job brings no PIN, private keys or certificates, so both secrets must come from the key file
// that SetUp wrote. There is no row for CD00CD02, since a job without a picture gets no picture
// file.
TEST_F(NalScriptTest, MinimalJobGetsTheDeploymentsDefaultPinAndInitialKey) {
    Configure(MinimalJob());
    const std::map<std::string, std::string> files{
        {"D003", Ef(12, PublicRules, "5A0A43524F00001A2B3C4DFF")},
        {"2F00", Ef(64, "03FF00", "")},
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", Ef(260, HolderRules, "")},
        {"CD00CD03", Ef(260, HolderRules, "")},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", Ef(3072, CertificateRules, "")},
        {"C000C002", Ef(3072, CertificateRules, "")},
    };
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), files);
    // The same table as for the full job: a default PIN of equal length and an initial key with
    // components of equal size give equal rows. The PIN and signature checks below tell the
    // sources apart.
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), NalObjects(true));
    EXPECT_EQ(simulated_.Profile().securityObjects.PinValue(0x02), DefaultPin);
    EXPECT_EQ(Progress(), NalProgress(false));
    EXPECT_TRUE(SignsWith("01", DefaultPin, InitialKey()));
}

TEST_F(NalScriptTest, WithoutInitialKeyTheKeysStayEmpty) {
    // Replaces the file from SetUp before the script runs. The default PIN stays in, because a job
    // without a PIN would otherwise stop with code -11.
    keys_.Write(TestDeploymentKeys() + NalSettings(true, false), 0600);
    Configure(MinimalJob());
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), NalObjects(false));
}

TEST_F(NalScriptTest, DefectsStopTheScriptWithTheirErrors) {
    struct Defect {
        const char* name;
        std::function<void(TestChipData&)> change;
        std::string settings;
        int code;
        std::string message;
        bool cardUntouched;
    };
    const std::string all = NalSettings(true, true);
    // Each row breaks one thing in an otherwise complete job. The long certificate shows the
    // limit: 3069 bytes plus 4 bytes of tag and length make 3073, one more than the file holds.
    // The missing PIN needs two changes, since either the job's PIN or the default would be
    // enough.
    const Defect defects[] = {
        {"certificate of type 6",
         [](TestChipData& j) {
             j.certificates.push_back(TestChipData::Certificate("6", Sim::Bytes{0x30, 0x00}));
         },
         all, -4, "Certificate type not known.", true},
        {"no administrator key set", [](TestChipData& j) { j.symmetricKeys.clear(); }, all, -4,
         "Job card holds no administrator key set.", true},
        {"initial key of the wrong size", [](TestChipData&) {},
         NalSettings(true, false) + "InitialPrivateKey = 0011\n", -11,
         "Device key InitialPrivateKey of [NalCorporateCard] must be 640 bytes (p, q, dP, dQ, qInv).", true},
        {"no PIN and no default PIN", [](TestChipData& j) { j.pins.clear(); }, NalSettings(false, true), -11,
         "", true},
        {"PIN of type 2", [](TestChipData& j) { j.pins = {TestChipData::Pin("2", JobPin)}; }, all, -7,
         "PIN type not supported.", true},
        {"certificate longer than its 3072-byte file",
         [](TestChipData& j) { j.certificates = {TestChipData::Certificate("1", Sim::Bytes(3069, 0x30))}; },
         all, -4, "Job data too long for EF.CertCHAuth: the file holds 3072 bytes.", true},
        {"private key of type 3",
         [](TestChipData& j) {
             j.asymmetricKeys = {
                 TestChipData::AsymmetricKey("3", Sim::TestCredentials::Signature()->key.get())};
         },
         all, -7, "Private key type not supported.", true},
    };
    for (const Defect& defect : defects) {
        SCOPED_TRACE(defect.name);
        keys_.Write(TestDeploymentKeys() + defect.settings, 0600);
        simulated_.Profile() = Sim::Profiles::BlankNalCorporateCard();
        TestChipData job = FullJob();
        defect.change(job);
        try {
            Configure(job);
            ADD_FAILURE() << "the job was accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), defect.code);
            if (defect.message.empty())
                EXPECT_NE(e.GetMessage().find("DefaultPin missing of [NalCorporateCard]"), std::string::npos)
                    << e.GetMessage();
            else
                EXPECT_EQ(e.GetMessage(), defect.message);
        }
        // These defects are found before the first command goes out, so a bad job leaves the card
        // as it was, still in status 1.
        EXPECT_EQ(simulated_.Trace().empty(), defect.cardUntouched);
        EXPECT_EQ(simulated_.Profile().appletStatus, 1);
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
