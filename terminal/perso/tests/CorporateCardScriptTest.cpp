// The Tov (and Pev) corporate cards' configuration script on a simulated blank applet: the golden card of a
// full and of a minimal job, the job defects, the progress lines, and Pev receiving what Tov receives.
#include <gtest/gtest.h>

#include <functional>

#include "JobDocumentH.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "terminal/perso/CorporateCardScript.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/ScriptTestSupport.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

using namespace Testing;

// The configuration script runs against a simulated blank card, and the state it leaves is
// compared with expected text tables. A job built in memory is written as XML, read back through
// the job reader and handed to the script; then the files, security objects, applet status,
// commands and log lines are checked. The helpers build these expectations for two job shapes,
// full and minimal, so a changed file size, access rule or progress line in the script needs the
// matching change here. The tests share one log, which is drained before each of them.
constexpr char PublicRules[] = "7BFFFFFFFFA600";
constexpr char HolderRules[] = "7BADFFFFFFA6A67BFFFFFFFFAEA77BFFFFFFFFAFAD";
constexpr char CertificateRules[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF";
constexpr char FolderRules[] = "7AFFFFFFFFAD";
constexpr char JobPin[] = "771155";

// Gives the progress lines in the order the script must log them; the tests compare whole vectors,
// so a swapped pair fails just as a missing line does. The flag selects the lines that depend on
// optional job data.
std::vector<std::string> CorporateProgress(bool full) {
    std::vector<std::string> lines{"Configure...", "Prepare EF.SN file.", "Prepare EF.DIR file.",
                                   "Prepare EF.Identity file.", "Prepare EF.CardData file."};
    // Both jobs create the two certificate files further down, but only a job that brings
    // certificates logs their preparation.
    if (full) lines.insert(lines.end(), {"Prepare EF.CertCHAuth file.", "Prepare EF.CertCHSign file."});
    const auto pair = [&](const std::string& what, const std::string& kind) {
        lines.push_back("Create " + what + " " + kind + ".");
        lines.push_back("Personalize " + what + " " + kind + ".");
    };
    lines.push_back("Delete existing EF.SN file.");
    pair("EF.SN", "file");
    lines.insert(lines.end(), {"Personalize EF.DIR file.", "Create DF.Data folder."});
    pair("EF.Identity", "file");
    if (full) {
        // The portrait is prepared in the middle of the run, after EF.Identity is written, unlike
        // the other files, whose Prepare lines come before the first change to the card.
        lines.push_back("Prepare EF.Portrait file.");
        pair("EF.Portrait", "file");
    }
    pair("EF.CardData", "file");
    lines.push_back("Create DF.Cert folder.");
    pair("EF.CertCHAuth", "file");
    pair("EF.CertCHSign", "file");
    // PinCH lines need a PIN in the job. PinSign and PUK follow in both cases, because their
    // values are generated and not taken from the job.
    if (full) pair("SDO.PinCH", "object");
    pair("SDO.PinSign", "object");
    pair("SDO.PUK", "object");
    if (full)
        lines.insert(lines.end(), {"Create SDO.PrKCHAuth object.", "Personalize SDO.PrK* object.",
                                   "Create SDO.PrKCHSign object.", "Personalize SDO.PrK* object."});
    for (const char* name : {"DevPerso", "DevUser", "DevAdmin"}) pair(std::string("SDO.") + name, "object");
    // Objects 1 to 5 are created but not personalized, which matches the five empty entries of
    // crts in CorporateObjects. Objects 6 to 15 get both steps.
    for (int n = 1; n <= 5; ++n) lines.push_back("Create SDO.SE#" + std::to_string(n) + " object.");
    for (int n = 6; n <= 15; ++n) pair("SDO.SE#" + std::to_string(n), "object");
    lines.push_back("Set applet status to CONFIGURED.");
    return lines;
}

// Builds the header text shared by the three PIN objects, which differ only in their access rules
// and in the value under 03. Tlv works out the lengths, so rule strings of 12 and 18 bytes both
// fit.
std::string PinHeader(const std::string& rules, const std::string& a503) {
    return "9A01069B01069C02FF009D02FF00" + Tlv("A1", Tlv("8C", rules)) +
           Tlv("A5", "010101020102" + Tlv("03", a503));
}

// Gives the expected object table, keyed by class and id. Secret or generated values appear as "#"
// and a length, so the table stays the same from run to run: pinChLength is "6" for the six digits
// of JobPin and "8" when the job has no PIN. The flag adds the two private key objects, which only
// a job with asymmetric keys produces.
std::map<std::string, std::string> CorporateObjects(const std::string& pinChLength, bool keys) {
    const auto secretKey = [](const std::string& rules) {
        return "A0=9A01009B0100" + Tlv("A1", Tlv("8C", rules)) + "80020010 A2=90#1691#16";
    };
    std::map<std::string, std::string> objects{
        {"81/01", "A0=" + PinHeader("F3A9A9BCA6A7F3FFFFB8AEAD", "01") + " 7F41=80010881010682#8"},
        {"81/02", "A0=" + PinHeader("F3A7A7BCA6A6F3FFFFFFAEA7F3FFFFFFFFAD", "01") + " 7F41=80010881010682#" +
                      pinChLength},
        {"81/05", "A0=" + PinHeader("F3A9A7BCA6A7F3FFADB8AEAD", "02") + " 7F41=80010A81010A82#10"},
        {"8A/10", secretKey("AB8811F43A3594427679")},
        {"8A/0C", secretKey("ABB14D0148F6BD018ECC3510D6EC35")},
        {"8A/0A", secretKey("ABB14D0148F6BD018ECC3510D6EC35")},
    };
    if (keys) {
        objects["90/01"] = "A0=9E0100" + Tlv("A1", Tlv("8C", "FBA6A6BAA6A6A6FBBABABABABAA7FBAEAEFFAEAEAD")) +
                           "80020100 7F48=92#12893#12894#12895#12896#128";
        objects["90/02"] = "A0=9E0101" + Tlv("A1", Tlv("8C", "FBA6A6FFA6A6A6FBBBBBFFBABAA7FBAEAEFFAEAEAD")) +
                           "80020100 7F48=92#12893#12894#12895#12896#128";
    }
    // This array and crts below are parallel: entry n - 1 belongs to object n, so both must keep
    // 15 entries in the same order.
    const char* lists[] = {"01", "02", "03", "04", "05",         "0102030405", "0102030405", "03",
                           "04", "04", "04", "04", "0102030405", "03",         "04"};
    const std::string user = "A40980018C83010C9501C0A40A80019E5F4C0100950180";
    // Differs from the user text in two bytes: 0A instead of 0C after the first 8301, and 01
    // instead of 00 under 5F4C.
    const std::string admin = "A40980018C83010A9501C0A40A80019E5F4C0101950180";
    const std::string crts[] = {"",
                                "",
                                "",
                                "",
                                "",
                                "A40980018C8301109501C0",
                                user,
                                user + "A409800100830102950108",
                                user,
                                user + "A409800100830102950108",
                                user + "A409800100830101950108",
                                user + "A409800100830105950108",
                                admin,
                                admin,
                                admin};
    for (int n = 1; n <= 15; ++n) {
        char name[8];
        // The id is two hexadecimal digits while the progress lines count in decimal: object 10 is
        // "FB/0A" here and "SDO.SE#10" there.
        std::snprintf(name, sizeof name, "FB/%02X", n);
        objects[name] = "A0=" + Tlv("A1", Tlv("8C", "83FF2783FF2D")) + Tlv("A5", Tlv("01", lists[n - 1])) +
                        (crts[n - 1].empty() ? "" : " 7B=" + crts[n - 1]);
    }
    return objects;
}

// Holds what each test needs: a key file and a job reader of its own, and the log shared by the
// suite.
class CorporateScriptTest : public ::testing::Test {
protected:
    // The log is created once, before the first test, and deleted after the last, so its lines
    // outlive a single test.
    static void SetUpTestSuite() { log_ = new TerminalLog(); }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void SetUp() override {
        keys_.Write(TestDeploymentKeys(), 0600);
        // The result is dropped on purpose: lines left by an earlier test would otherwise show up
        // in this test's Progress.
        log_->Take();
    }

    static TestChipData FullJob() {
        TestChipData job =
            FullOrvEidJob(*Sim::TestCredentials::Authentication(), *Sim::TestCredentials::Signature(),
                          *Sim::TestCredentials::Signature(), JobPin);
        // The script refuses a certificate of type 6, as the first defect case shows, so the job
        // is accepted only without it.
        job.certificates.pop_back();  // no CA certificate on this card
        return job;
    }
    static TestChipData MinimalJob() {
        TestChipData job;
        // One key set of type 3 is the least the script accepts: with none, or with type 2, it
        // stops with an error. All other job data is left out, which leads to the empty files of
        // the minimal card.
        job.symmetricKeys = {TestChipData::SymmetricKey("3", JobAdminKeys().ke, JobAdminKeys().km)};
        return job;
    }

    // Runs a job through the card object's own Configure, so a script must have been registered
    // for the class beforehand. Any class name other than PevCorporateCard gives a Tov card.
    void Configure(Sim::SimulatedCard& simulated, const std::string& cardClass, const TestChipData& job) {
        const JobDocument::Job& document = reader_.Read(job.Xml());
        const auto handler = std::make_shared<Sim::SimulatedCardHandler>(simulated);
        std::shared_ptr<Card> card;
        if (cardClass == "PevCorporateCard")
            card = std::make_shared<PevCorporateCard>("Reader", Sim::ToHex(simulated.Atr()), handler, true,
                                                      cardClass);
        else
            card = std::make_shared<TovCorporateCard>("Reader", Sim::ToHex(simulated.Atr()), handler, true,
                                                      cardClass);
        // Clearing after construction leaves only the commands of the configuration itself in the
        // trace, which is what the two cards are compared on.
        simulated.ClearTrace();
        card->Configure(RequireChipData(document.Card->at(0)));
    }

    // Takes the log and keeps only the progress lines, in their order. Taking drains the log, so a
    // second call returns only what was logged since the first.
    std::vector<std::string> Progress() {
        const auto lines = log_->Take();
        std::vector<std::string> progress;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress), IsProgress);
        return progress;
    }

    TestKeyFile keys_;
    Cas::JobDocumentReader reader_;
    static TerminalLog* log_;
};
TerminalLog* CorporateScriptTest::log_ = nullptr;

// Writes one line of the file table as size, rules and content separated by single spaces, with
// the content padded to the size. The full test splits these lines at the spaces again, so the
// layout must stay.
std::string Ef(std::size_t size, const std::string& rules, const std::string& content) {
    return std::to_string(size) + " " + rules + " " + Padded(content, size);
}

TEST_F(CorporateScriptTest, FullJobGivesTheGoldenCardOnTovAndTheSameCommandsOnPev) {
    InstallConfigurationScripts();
    Sim::SimulatedCard tov{Sim::Profiles::BlankTovCorporateCard()};
    Configure(tov, "TovCorporateCard", FullJob());
    // Taken before the Pev run, whose lines would otherwise be mixed in.
    const auto tovProgress = Progress();
    Sim::SimulatedCard pev{Sim::Profiles::BlankPevCorporateCard()};
    Configure(pev, "PevCorporateCard", FullJob());
    // The registration outlives this test, so it is withdrawn here, ahead of the checks: a failing
    // ASSERT_EQ returns early and would skip a later clean-up.
    SetConfigurationScript(TovCorporateCard::ClassName, nullptr);

    // Only the eight identity fields of this card class.
    const std::string identity =
        Tlv("01", Tlv("01", Text("ANA")) + Tlv("02", Text("HORVAT")) + Tlv("03", Text("19800214")) + "0400" +
                      Tlv("05", Text("F")) + "0600" + Tlv("07", Text("12345678903")) +
                      "080009000A000B000C00" + Tlv("0D", Text("HRV")));
    const std::string cardData =
        Tlv("04", Tlv("01", Text("112233445")) + Tlv("02", Text("20260101")) + Tlv("03", Text("20360101")) +
                      Tlv("04", Text("PU ZAGREB")) + Tlv("05", Text("HRV")));
    const Sim::Bytes picture = *FullJob().picture;
    const auto& auth = Sim::TestCredentials::Authentication()->certificate;
    const auto& sign = Sim::TestCredentials::Signature()->certificate;
    // Keys are paths of joined ids, so "CD00CD01" is file CD01 in folder CD00. Portrait and
    // certificate files are sized by their content plus 4 bytes for the tag and a three-byte
    // length; the other files have fixed sizes.
    const std::map<std::string, std::string> files{
        {"D003", Ef(12, PublicRules, "5A0A43524F00001A2B3C4DFF")},
        {"2F00", Ef(64, "03FF00", "61114F0FA0000005016961736563632E617070")},
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", Ef(260, HolderRules, identity)},
        {"CD00CD02", Ef(picture.size() + 4, HolderRules, Tlv("02", Hx(picture)))},
        {"CD00CD03", Ef(260, HolderRules, cardData)},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", Ef(auth.size() + 4, CertificateRules, Tlv("03", Hx(auth)))},
        {"C000C002", Ef(sign.size() + 4, CertificateRules, Tlv("03", Hx(sign)))},
    };
    EXPECT_EQ(FileTable(*tov.Profile().masterFile), files);
    std::map<std::string, std::string> fcps;
    for (const auto& [path, line] : files) {
        // EF.DIR is already on the blank card and is only personalized, so no creation command is
        // expected for it.
        if (path == "2F00") continue;
        const std::string id = path.substr(path.size() - 4);
        const auto space = line.find(' ');
        const std::string size = line.substr(0, space);
        // For "260 7BAD... 01..." the first space is at 3, and the rules run from 4 to the next
        // space. A folder line has no second space: find gives npos, the count becomes huge, and
        // substr stops at the end of the line.
        const std::string rules = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        fcps[id] = size == "DF" ? DfFcp(id, rules) : EfFcp(id, std::stoul(size), rules);
    }
    // The file table shows what the card holds; this checks the parameters each file was created
    // with, derived from the same lines so the two cannot drift apart.
    EXPECT_EQ(CreatedFcps(tov), fcps);
    EXPECT_EQ(ObjectTable(tov.Profile().securityObjects), CorporateObjects("6", true));
    // Status 2 marks a finished run; a job that is refused leaves the card at 1, as the defect
    // test checks.
    EXPECT_EQ(tov.Profile().appletStatus, 2);
    EXPECT_EQ(tov.Profile().securityObjects.PinValue(0x02), JobPin);
    EXPECT_EQ(tovProgress, CorporateProgress(true));

    // A Pev card gets the same commands with the same data, generated PIN values aside.
    const auto tovTrace = tov.Trace();
    const auto pevTrace = pev.Trace();
    // Must be an assertion that stops the test, because the loop below indexes both traces with
    // one counter.
    ASSERT_EQ(tovTrace.size(), pevTrace.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < tovTrace.size(); ++i)
        if (tovTrace[i].command != pevTrace[i].command) ++differing;
    EXPECT_EQ(differing, 2u) << "only the PUT DATA of the generated PinSign and PUK values differ";
    EXPECT_EQ(FileTable(*pev.Profile().masterFile), files);
}

TEST_F(CorporateScriptTest, MinimalJobGivesTheGoldenCard) {
    Sim::SimulatedCard tov{Sim::Profiles::BlankTovCorporateCard()};
    const JobDocument::Job& document = reader_.Read(MinimalJob().Xml());
    TovCorporateCard card("Reader", Sim::ToHex(tov.Atr()), std::make_shared<Sim::SimulatedCardHandler>(tov),
                          true, "TovCorporateCard");
    // Calls the script directly, so this test does not depend on a registered script.
    ConfigureTovCorporateCard(card, RequireChipData(document.Card->at(0)));
    const std::map<std::string, std::string> files{
        {"D003", Ef(12, PublicRules, "5A0A43524F00001A2B3C4DFF")},
        {"2F00", Ef(64, "03FF00", "61114F0FA0000005016961736563632E617070")},
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", Ef(260, HolderRules, "")},
        {"CD00CD03", Ef(260, HolderRules, "")},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", Ef(4, CertificateRules, "")},
        {"C000C002", Ef(4, CertificateRules, "")},
    };
    EXPECT_EQ(FileTable(*tov.Profile().masterFile), files);
    // Without job keys the 90 objects are absent, while the PIN, secret key and FB objects are
    // still expected.
    EXPECT_EQ(ObjectTable(tov.Profile().securityObjects), CorporateObjects("8", false));
    EXPECT_EQ(Progress(), CorporateProgress(false));
}

TEST_F(CorporateScriptTest, DefectsStopTheScriptWithTheirErrors) {
    // One way to spoil a good job. Each change is applied to a fresh full job, so the expected
    // code and message can be traced to that change alone.
    struct Defect {
        const char* name;
        std::function<void(TestChipData&)> change;
        int code;
        std::string message;
        // Compared with whether the trace is empty. It is true in each case below: the script must
        // find these defects before it sends its first command.
        bool cardUntouched;
    };
    const Defect defects[] = {
        {"CA certificate (type 6)",
         [](TestChipData& j) {
             j.certificates.push_back(TestChipData::Certificate("6", Sim::Bytes{0x30, 0x00}));
         },
         -4, "Certificate type not known.", true},
        {"serial number not hex",
         [](TestChipData& j) {
             // The two literals join into one text ending in 1234567G, whose G is no hexadecimal
             // digit.
             j.serialNumber =
                 "ORV-CARD-001"
                 "1234567G";
         },
         -4, "Input value not supported.", true},
        {"serial number too short", [](TestChipData& j) { j.serialNumber = "ORV"; }, -4,
         "Job serial number is too short.", true},
        {"PIN without value",
         [](TestChipData& j) {
             j.pins.push_back({"1", ""});
         },
         -4, "Job PIN holds no initial value.", true},
        {"no administrator key set", [](TestChipData& j) { j.symmetricKeys.clear(); }, -4,
         "Job card holds no administrator key set.", true},
        {"PIN type text starting with a letter",
         [](TestChipData& j) { j.pins = {TestChipData::Pin("a1", JobPin)}; }, -7, "PIN type not supported.",
         true},
        {"PIN longer than the PIN object's maximum",
         [](TestChipData& j) { j.pins = {TestChipData::Pin("1", "123456789")}; }, -4,
         "Job PIN InitialValue must be 6 to 8 bytes long.", true},
        {"card data longer than EF.CardData",
         [](TestChipData& j) {
             // The 250 characters alone would fit into 260 bytes; together with the other fields
             // and their tags they do not.
             for (auto& [element, value] : j.texts)
                 if (element == "IssuingState") value = std::string(250, 'H');
         },
         -4, "Job data too long for EF.CardData: the file holds 260 bytes.", true},
        {"private key of type 3",
         [](TestChipData& j) {
             j.asymmetricKeys = {
                 TestChipData::AsymmetricKey("3", Sim::TestCredentials::Signature()->key.get())};
         },
         -7, "Private key type not supported.", true},
        {"symmetric key of type 2",
         [](TestChipData& j) {
             // The key values are the ones accepted under type 3, so only the type can cause the
             // refusal.
             j.symmetricKeys = {TestChipData::SymmetricKey("2", JobAdminKeys().ke, JobAdminKeys().km)};
         },
         -7, "Symmetric key type not supported.", true},
    };
    for (const Defect& defect : defects) {
        SCOPED_TRACE(defect.name);
        Sim::SimulatedCard tov{Sim::Profiles::BlankTovCorporateCard()};
        TovCorporateCard card("Reader", Sim::ToHex(tov.Atr()),
                              std::make_shared<Sim::SimulatedCardHandler>(tov), true, "TovCorporateCard");
        TestChipData job = FullJob();
        defect.change(job);
        // Reading stays outside the try block: an error raised by the reader would escape and fail
        // the test instead of passing for the script's own.
        const JobDocument::Job& document = reader_.Read(job.Xml());
        tov.ClearTrace();
        try {
            ConfigureTovCorporateCard(card, RequireChipData(document.Card->at(0)));
            // Reached only when nothing was thrown. The failure is recorded without ending the
            // loop, so the remaining defects are still tried.
            ADD_FAILURE() << "the job was accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), defect.code);
            EXPECT_EQ(e.GetMessage(), defect.message);
        }
        EXPECT_EQ(tov.Trace().empty(), defect.cardUntouched);
        EXPECT_EQ(tov.Profile().appletStatus, 1);
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
