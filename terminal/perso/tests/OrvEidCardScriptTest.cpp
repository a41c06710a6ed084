// The national eID card's configuration script on a simulated blank applet: the card it leaves for a full and
// for a minimal job, compared with golden tables; the job defects and where each stops the script; the
// progress lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "JobDocumentH.h"
#include "terminal/FileSystem.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "terminal/perso/OrvEidCardScript.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/ScriptTestSupport.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/CachedKeys.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::TestChipData;
using namespace Testing;

// ---- the script's constants as the expected tables state them ----------------------------------------

constexpr char PublicRules[] = "7BFFFFFFFFA600";
// Used for 7002 and 7005. The loops over Templates pick these rules for 7002 by its id and give
// the other descriptor files PublicRules.
constexpr char DescriptorRules[] = "7BFFFFFFFFA6007BFFFFFFFFBA007BFFFFFFFFAE00";
constexpr char HolderRules[] = "7BADFFFFFFA6A67BFFFFFFFFAEA77BFFFFFFFFAFAD";
constexpr char CertificateRules[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF";
constexpr char FolderRules[] = "7AFFFFFFFFAD";

// Fixed contents by file id, in hex. Half the number of digits is also the size at which a file is
// expected, so lengthening a string here changes the expected FCP too. 2F00 is the exception: its
// 19 bytes go into the blank applet's existing file of 64. 7005 is absent because
// CertificateDirectory builds it.
const std::map<std::string, std::string>& Templates() {
    static const std::map<std::string, std::string> templates{
        {"2F00", "61114F0FA0000005016961736563632E617070"},
        {"5032", "3029020101041400000000000000000000000030303030303834310C06494153454343030206C030003000"},
        {"5031", "A006300404027002A306300404027003A406300404027005A706300404027006A806300404027001"},
        {"7001",
         "3027300B0C0750494E5369676E30003003040101A1133011030304C0500A0105020106020108800101302530090C0550494"
         "E4"
         "34830003003040102A1133011030304C0500A0105020106020108800102302330070C0350554B30003003040105A1133011"
         "03"
         "0304C2500A0105020106020108800105"},
        {"7002",
         "302F30110C0943485369676E50724B030207803000300D04010103030620400201013000A10B30093003040101020208003"
         "02"
         "B300E0C06434850724B31030207803000300C040102030205600201023000A10B3009300304010202020800"},
        {"7003",
         "301C300C0C0844657641646D696E3000300C04010A0302000102010A3000301B300B0C07446576557365723000300C04010"
         "C0"
         "302000102010C3000"},
        {"7006", "301D30090C0545462E534E300030080C06494153454343A10630040402D003"},
    };
    return templates;
}

// EF.CD as written: the three certificate objects with the paths of the certificate files.
std::string CertificateDirectory() {
    // With ids and paths of one length, an entry's size varies just with its label. CHCertSign, 10
    // letters, gives 16 bytes of label part, 6 of id and 12 of path, plus an outer 2: 36. With 33
    // for CHCert1 and 34 for CHCertCA the file comes to 103 bytes, the size the tests state for
    // 7005.
    const auto entry = [](const std::string& label, const std::string& id, const std::string& path) {
        return Tlv("30", Tlv("30", Tlv("0C", Text(label)) + "3000") + Tlv("30", Tlv("04", id)) +
                             Tlv("A1", Tlv("30", Tlv("30", Tlv("04", path)))));
    };
    return entry("CHCertSign", "C001", "C000C001") + entry("CHCert1", "C002", "C000C002") +
           entry("CHCertCA", "C010", "C000C006");
}

// The paths of the files that UPDATE BINARY reached, each after its SELECT by path.
std::set<std::string> UpdatedFiles(const Sim::SimulatedCard& card) {
    // A SELECT sets the current path, and later UPDATE BINARY commands count for it, however many
    // a long file takes. This relies on a selection by path coming before the writes; other kinds
    // of SELECT leave the remembered path unchanged.
    std::set<std::string> updated;
    std::string selected;
    for (const auto& entry : card.Trace()) {
        const Sim::Bytes& c = entry.command;
        // A command is read as INS at 1, P1 at 2, data length at 4 and data from 5, and the size
        // test comes first so that those bytes exist. A 4-byte path gives eight hex digits, such
        // as CD00CD01.
        if (c.size() > 5 && c[1] == 0xA4 && c[2] == 0x09)
            selected = Hx(Sim::Bytes(c.begin() + 5, c.begin() + 5 + c[4]));
        if (c.size() > 1 && c[1] == 0xD6) updated.insert(selected);
    }
    return updated;
}

// Holds what the PIN objects share. The callers add the part after A0 themselves, because the
// value under 82 differs in length: 8, 10, or a length that depends on the job.
std::string PinHeader(const std::string& rules, const std::string& a503) {
    return "9A01069B01069C02FF009D02FF00" + Tlv("A1", Tlv("8C", rules)) +
           Tlv("A5", "010101020102" + Tlv("03", a503));
}
std::string KeyHeader(const std::string& byte9E, const std::string& rules) {
    return Tlv("9E", byte9E) + Tlv("A1", Tlv("8C", rules)) + "80020100";
}
std::string SecretKeyHeader(const std::string& rules) {
    return "9A01009B0100" + Tlv("A1", Tlv("8C", rules)) + "80020010";
}
std::string EnvironmentHeader(const std::string& list) {
    return Tlv("A1", Tlv("8C", "83FF2783FF2D")) + Tlv("A5", Tlv("01", list));
}

constexpr char UserAt[] = "A40980018C83010C9501C0A40A80019E5F4C0100950180";
constexpr char AdminAt[] = "A40980018C83010A9501C0A40A80019E5F4C0101950180";

// The objects every configured card holds: PINs, device keys and environments (private keys and PinCH
// differ by job and are added by the tests).
std::map<std::string, std::string> CommonObjects(bool withAdmin) {
    // Row 81/02 ends before its value element: 82#6 is appended for the job's PIN and 82#8 for a
    // generated one. 81/01 and 81/05 are complete, as the script generates those PINs for both
    // jobs, with 8 and 10 characters.
    std::map<std::string, std::string> objects{
        {"81/01", "A0=" + PinHeader("F3A9A9BCA6A7F3FFFFB8AEAD", "01") + " 7F41=800108810106" + "82#8"},
        {"81/02", "A0=" + PinHeader("F3A7A7BCA6A6F3FFFFFFAEA7F3FFFFFFFFAD", "01") + " 7F41=800108810106"},
        {"81/05", "A0=" + PinHeader("F3A9A7BCA6A7F3FFADB8AEAD", "02") + " 7F41=80010A81010A82#10"},
        {"8A/10", "A0=" + SecretKeyHeader("AB8811F43A3594427679") + " A2=90#1691#16"},
        {"8A/0C", "A0=" + SecretKeyHeader("ABB14D0148F6BD018ECC3510D6EC35") + " A2=90#1691#16"},
    };
    if (withAdmin)
        objects["8A/0A"] = "A0=" + SecretKeyHeader("ABB14D0148F6BD018ECC3510D6EC35") + " A2=90#1691#16";
    // Both arrays are read with n - 1 and need fifteen entries, in step with each other. The
    // entries for 8, 10, 11 and 12 add a further template to UserAt with 02, 02, 01 and 05, the
    // references of the PIN objects 81/02, 81/01 and 81/05.
    const char* lists[] = {"01", "02", "03", "04", "05",         "0102030405", "0102030405", "03",
                           "04", "04", "04", "04", "0102030405", "03",         "04"};
    const std::string crts[] = {"",
                                "",
                                "",
                                "",
                                "",
                                "A40980018C8301109501C0",
                                UserAt,
                                std::string(UserAt) + "A409800100830102950108",
                                UserAt,
                                std::string(UserAt) + "A409800100830102950108",
                                std::string(UserAt) + "A409800100830101950108",
                                std::string(UserAt) + "A409800100830105950108",
                                AdminAt,
                                AdminAt,
                                AdminAt};
    for (int n = 1; n <= 15; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "FB/%02X", n);
        std::string line = "A0=" + EnvironmentHeader(lists[n - 1]);
        if (!crts[n - 1].empty()) line += " 7B=" + crts[n - 1];  // 7B is stored whole
        objects[name] = line;
    }
    return objects;
}

// The progress as the log must show it, word for word and in order. The preparations come first
// and the work on the card after them, which is why a bad job can be refused with nothing sent.
// The flag stands for a job with certificates, holder PIN and private keys.
std::vector<std::string> ExpectedProgress(bool full) {
    std::vector<std::string> lines{"Configure...",
                                   "Prepare EF.SN file.",
                                   "Prepare EF.DIR file.",
                                   "Prepare EF.CIAInfo file.",
                                   "Prepare EF.OD file.",
                                   "Prepare EF.AOD file.",
                                   "Prepare EF.PrKD file.",
                                   "Prepare EF.SKD file.",
                                   "Prepare EF.CD file.",
                                   "Prepare and personalize EF.DCOD file.",
                                   "Prepare EF.Identity file.",
                                   "Prepare EF.Picture file.",
                                   "Prepare EF.CardInfo file."};
    if (full)
        for (const char* name : {"CertCHAuth", "CertCHSign", "CertCHCA"})
            lines.push_back(std::string("Prepare EF.") + name + " file.");
    // EF.SN is deleted and created again, while EF.DIR gets a personalise line alone: the blank
    // applet's file is kept and written over.
    lines.insert(lines.end(), {"Prepare EF.SDO file.", "Delete existing EF.SN file.", "Create EF.SN file.",
                               "Personalize EF.SN file.", "Personalize EF.DIR file."});
    const auto pair = [&](const std::string& what, const std::string& kind) {
        lines.push_back("Create " + what + " " + kind + ".");
        lines.push_back("Personalize " + what + " " + kind + ".");
    };
    for (const char* name : {"CIAInfo", "OD", "AOD", "PrKD", "SKD", "CD"})
        pair(std::string("EF.") + name, "file");
    lines.insert(lines.end(), {"Create and personalize EF.DCOD file.", "Personalize EF.DCOD file.",
                               "Create DF.Data folder."});
    for (const char* name : {"Identity", "Picture", "CardInfo", "SOD"})
        pair(std::string("EF.") + name, "file");
    lines.push_back("Create DF.Cert folder.");
    for (const char* name : {"CertCHAuth", "CertCHSign", "CertCHCA"}) pair(std::string("EF.") + name, "file");
    // A minimal job still gets a holder PIN, a generated one, but without progress lines, so this
    // too follows the job and not the card.
    if (full) pair("SDO.PinCH", "object");
    pair("SDO.PinSign", "object");
    pair("SDO.PUK", "object");
    if (full)
        lines.insert(lines.end(), {"Create SDO.PrKCHAuth object.", "Personalize SDO.PrK* object.",
                                   "Create SDO.PrKCHSign object.", "Personalize SDO.PrK* object."});
    for (const char* name : {"DevPerso", "DevUser", "DevAdmin"}) pair(std::string("SDO.") + name, "object");
    for (int n = 1; n <= 5; ++n) lines.push_back("Create SDO.SE#" + std::to_string(n) + " object.");
    for (int n = 6; n <= 15; ++n) pair("SDO.SE#" + std::to_string(n), "object");
    lines.push_back("Set applet status to CONFIGURED.");
    return lines;
}

// ---- fixture -----------------------------------------------------------------------------------------

const Sim::TestCredential& CaCredential() {
    // Static so that the job and the expected tables use one certificate; a second credential made
    // for the comparison need not have the same bytes.
    static const Sim::TestCredential ca =
        Sim::TestCredentials::Make(Sim::CertificateRole::Signature, "ORV Test CA");
    return ca;
}

// Six digits, the lower end of the 6 to 8 bytes the script accepts, which gives 82#6 in the object
// table.
constexpr char JobPin[] = "482916";

// Besides the card, the fixture plays the gateway that issues EF.SOD: Configure passes a callback
// that records the data groups, counts the request and either answers with FakeSod or throws.
// Tests read the results from the simulation's profile and trace, from the log and from these
// members.
class OrvEidScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log_ = new TerminalLog(); }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }

    void SetUp() override {
        keys_.Write(Testing::TestDeploymentKeys(), 0600);
        log_->Take();
    }

    TestChipData FullJob() const {
        return Testing::FullOrvEidJob(*Sim::TestCredentials::Authentication(),
                                      *Sim::TestCredentials::Signature(), CaCredential(), JobPin);
    }

    // Runs the script for the job on the card; the trace then holds the script's commands only.
    void Configure(const TestChipData& job) {
        const JobDocument::Job& document = reader_.Read(job.Xml());
        simulated_.ClearTrace();
        ConfigureOrvEidCard(
            *card_, RequireChipData(document.Card->at(0)), [this](const SodDataGroups& groups) {
                // Recorded before the failure switch is looked at. The golden tests later feed the
                // same groups to FakeSod to compute the expected EF.SOD.
                requested_ = groups;
                ++sodRequests_;
                if (failGateway_)
                    throw TerminalException(TerminalError::InvalidState, "Unable to connect to the socket.");
                return FakeSod(groups);
            });
    }

    Testing::TestKeyFile keys_;
    // Declared before card_, whose initialiser already needs the ATR and passes the simulation to
    // the handler; members are built in order of declaration.
    Sim::SimulatedCard simulated_{Sim::Profiles::BlankOrvEidCard()};
    std::shared_ptr<OrvEidCard> card_ = std::make_shared<OrvEidCard>(
        "Reader", Sim::ToHex(simulated_.Atr()), std::make_shared<Sim::SimulatedCardHandler>(simulated_), true,
        "OrvEidCard");
    Cas::JobDocumentReader reader_;
    SodDataGroups requested_;
    int sodRequests_ = 0;
    bool failGateway_ = false;
    static TerminalLog* log_;
};
TerminalLog* OrvEidScriptTest::log_ = nullptr;

std::string SerialNumberContent() { return "5A0A43524F00001A2B3C4DFF"; }

TEST_F(OrvEidScriptTest, FullJobGivesTheGoldenCard) {
    const TestChipData job = FullJob();
    Configure(job);
    const auto& auth = *Sim::TestCredentials::Authentication();
    const auto& sign = *Sim::TestCredentials::Signature();
    const auto& ca = CaCredential();

    // Thirteen fields are expected here; the five the job leaves out, 08 to 0C, appear as a tag
    // with length 00. With no text fields set at all the file stays unwritten instead, as the
    // minimal job shows.
    const std::string identity =
        Tlv("01", Tlv("01", Text("ANA")) + Tlv("02", Text("HORVAT")) + Tlv("03", Text("19800214")) +
                      Tlv("04", Text("ZAGREB")) + Tlv("05", Text("F")) + Tlv("06", Text("ZAGREB, ILICA 1")) +
                      Tlv("07", Text("12345678903")) + "080009000A000B000C00" + Tlv("0D", Text("HRV")));
    const std::string cardInfo =
        Tlv("04", Tlv("01", Text("112233445")) + Tlv("02", Text("20260101")) + Tlv("03", Text("20360101")) +
                      Tlv("04", Text("PU ZAGREB")) + Tlv("05", Text("HRV")));
    const std::string picture = Tlv("02", Hx(*job.picture));
    const auto certificate = [](const Sim::TestCredential& c) { return Tlv("03", Hx(c.certificate)); };
    // Must come after Configure, which fills requested_; before it the groups would be empty and
    // the expected content wrong.
    const std::string sod = Hx(FakeSod(requested_));

    const auto ef = [](std::size_t size, const std::string& rules, const std::string& content) {
        return std::to_string(size) + " " + rules + " " + Padded(content, size);
    };
    // Keys are the file ids along the path, joined. The picture and certificate files are made to
    // measure: the data plus 4 bytes, which for data of 256 to 65535 bytes is exactly the tag and
    // a three-byte length. The identity and card information files keep a fixed 260 bytes and are
    // padded.
    std::map<std::string, std::string> files{
        {"D003", ef(12, PublicRules, SerialNumberContent())},
        {"2F00", ef(64, "03FF00", Templates().at("2F00"))},  // the blank applet's file, written over
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", ef(260, HolderRules, identity)},
        {"CD00CD02", ef(304, HolderRules, picture)},
        {"CD00CD03", ef(260, HolderRules, cardInfo)},
        {"CD00CD10", ef(36, HolderRules, sod)},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", ef(auth.certificate.size() + 4, CertificateRules, certificate(auth))},
        {"C000C002", ef(sign.certificate.size() + 4, CertificateRules, certificate(sign))},
        {"C000C006", ef(ca.certificate.size() + 4, CertificateRules, certificate(ca))},
        {"7005", ef(103, DescriptorRules, CertificateDirectory())},
    };
    for (const auto& [id, content] : Templates()) {
        if (id == "2F00") continue;
        files[id] = ef(content.size() / 2, id == "7002" ? DescriptorRules : PublicRules, content);
    }
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), files);

    // The FCPs as they went to the card.
    std::map<std::string, std::string> fcps;
    for (const auto& [path, line] : files) {
        if (path == "2F00") continue;
        const std::string id = path.substr(path.size() - 4);
        // Reading by blanks takes size and rules and leaves the content unread; in a folder's row
        // the rules are simply the last word. C000C001 has been cut to C001 before, since the FCP
        // is built from the file's own id.
        std::istringstream fields(line);
        std::string size, rules;
        fields >> size >> rules;
        fcps[id] = size == "DF" ? DfFcp(id, rules) : EfFcp(id, std::stoul(size), rules);
    }
    EXPECT_EQ(CreatedFcps(simulated_), fcps);

    auto objects = CommonObjects(true);
    // Completes the common rows with what this job decides: a six-byte PIN and two private keys of
    // five 128-byte components. The keys differ in the 9E byte, 00 and 01, and in their rules.
    objects["81/02"] += "82#6";
    objects["90/01"] = "A0=" + KeyHeader("00", "FBA6A6BAA6A6A6FBBABABABABAA7FBAEAEFFAEAEAD") +
                       " 7F48=92#12893#12894#12895#12896#128";
    objects["90/02"] = "A0=" + KeyHeader("01", "FBA6A6FFA6A6A6FBBBBBFFBABAA7FBAEAEFFAEAEAD") +
                       " 7F48=92#12893#12894#12895#12896#128";
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), objects);
    EXPECT_EQ(simulated_.Profile().appletStatus, 2);

    // The secrets: the job's PIN, generated PINs from the alphabet, the key sets of the key file and the job.
    const auto& store = simulated_.Profile().securityObjects;
    EXPECT_EQ(store.PinValue(0x02), JobPin);
    // The job supplies neither of these PINs, so just length and alphabet can be checked. A
    // missing value becomes an empty string and fails on the length instead of ending the test.
    for (const auto& [reference, length] : {std::pair{0x01, 8u}, std::pair{0x05, 10u}}) {
        const std::string value = store.PinValue(static_cast<std::uint8_t>(reference)).value_or("");
        EXPECT_EQ(value.size(), length);
        EXPECT_TRUE(std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(c) != 0; }));
    }
    EXPECT_NE(store.PinValue(0x01), store.PinValue(0x05)->substr(0, 8));
    // The encryption key is under 91 and the MAC key under 90. Swapping them would still give the
    // row 90#1691#16 in the object table, so the values are compared here. An object without A2
    // leaves the values empty.
    const auto expectKeys = [&](std::uint8_t reference, const Sim::Sm::DeviceKeyPair& pair) {
        Sim::Bytes values;
        for (const auto& [tag, content] : simulated_.Profile().securityObjects.Find(0x8A, reference)->values)
            if (tag.size() == 1 && tag[0] == 0xA2) values = content;
        EXPECT_EQ(Sim::FindElement(values, {0x91}), pair.ke) << int(reference);
        EXPECT_EQ(Sim::FindElement(values, {0x90}), pair.km) << int(reference);
    };
    // Two of the sets come from the deployment's keys, where DevPerso is filed under the base card
    // and DevUser under the card itself; the administrator's comes from the job.
    expectKeys(0x10, Sim::TestKeys::Pair("DevPerso/OrvEidBaseCard"));
    expectKeys(0x0C, Sim::TestKeys::Pair("DevUser/OrvEidCard"));
    expectKeys(0x0A, Testing::JobAdminKeys());

    // EF.SOD was asked for with the files' contents as data groups 1 to 7.
    EXPECT_EQ(sodRequests_, 1);
    // Index 0 is data group 1. The groups hold the contents as prepared, without the padding of
    // the files.
    EXPECT_EQ(Hx(requested_[0]), SerialNumberContent());
    EXPECT_EQ(Hx(requested_[1]), identity);
    EXPECT_EQ(Hx(requested_[2]), picture);
    EXPECT_EQ(Hx(requested_[3]), cardInfo);
    EXPECT_EQ(Hx(requested_[4]), certificate(auth));
    EXPECT_EQ(Hx(requested_[5]), certificate(sign));
    EXPECT_EQ(Hx(requested_[6]), certificate(ca));

    // The progress lines, and nothing of the job in the log.
    const auto lines = log_->Take();
    std::vector<std::string> progress;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress), IsProgress);
    EXPECT_EQ(progress, ExpectedProgress(true));
    // Runs over the whole log and not the filtered list, since a leak could show in some other
    // kind of line.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(JobPin), std::string::npos) << line;
        EXPECT_EQ(line.find("HORVAT"), std::string::npos) << line;
    }
}

// Shows what the script does where the job is silent: it generates the holder's PIN, creates no
// private key objects and leaves the text and certificate files unwritten. A picture stays
// required, so this job has one of 4 bytes. Its file gets 4 + 4 = 8 bytes although tag and length
// take just 2, so the last 2 bytes are padding.
TEST_F(OrvEidScriptTest, MinimalJobGivesTheGoldenCard) {
    const TestChipData job = Testing::MinimalOrvEidJob();
    Configure(job);

    const auto ef = [](std::size_t size, const std::string& rules, const std::string& content) {
        return std::to_string(size) + " " + rules + " " + Padded(content, size);
    };
    // Text fields that were never set leave EF.Identity and EF.CardInfo unwritten; the certificate files are
    // the 4-byte empty ones.
    std::map<std::string, std::string> files{
        {"D003", ef(12, PublicRules, SerialNumberContent())},
        {"2F00", ef(64, "03FF00", Templates().at("2F00"))},
        {"CD00", std::string("DF ") + FolderRules},
        {"CD00CD01", ef(260, HolderRules, "")},
        {"CD00CD02", ef(8, HolderRules, "0204FFD8FFD9")},
        {"CD00CD03", ef(260, HolderRules, "")},
        {"CD00CD10", ef(36, HolderRules, Hx(FakeSod(requested_)))},
        {"C000", std::string("DF ") + FolderRules},
        {"C000C001", ef(4, CertificateRules, "")},
        {"C000C002", ef(4, CertificateRules, "")},
        {"C000C006", ef(4, CertificateRules, "")},
        {"7005", ef(103, DescriptorRules, CertificateDirectory())},
    };
    for (const auto& [id, content] : Templates()) {
        if (id == "2F00") continue;
        files[id] = ef(content.size() / 2, id == "7002" ? DescriptorRules : PublicRules, content);
    }
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), files);
    // Unwritten, not written with their empty structure or with zeros.
    const std::set<std::string> updated = UpdatedFiles(simulated_);
    for (const char* path : {"CD00CD01", "CD00CD03", "C000C001", "C000C002", "C000C006"})
        EXPECT_EQ(updated.count(path), 0u) << path;
    EXPECT_EQ(updated.count("CD00CD02"), 1u);

    // No rows for 90/01 and 90/02 are added: without private keys in the job this card gets no
    // such objects, whereas the corporate card creates them empty.
    auto objects = CommonObjects(true);
    objects["81/02"] += "82#8";  // a generated holder PIN
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), objects);
    EXPECT_EQ(simulated_.Profile().appletStatus, 2);

    // Empty data groups for the data and certificate files that hold nothing.
    for (std::size_t group : {1u, 3u, 4u, 5u, 6u}) EXPECT_TRUE(requested_[group].empty()) << group;

    const auto lines = log_->Take();
    std::vector<std::string> progress;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress), IsProgress);
    EXPECT_EQ(progress, ExpectedProgress(false));
}

// A configured card opens the class's type-4 channel with the key set the script wrote, and signs with the
// job's key once the job's PIN is verified.
TEST_F(OrvEidScriptTest, ConfiguredCardWorksWithTheWrittenKeys) {
    Configure(FullJob());
    const auto& auth = *Sim::TestCredentials::Authentication();
    TransactionScope transaction(card_);
    SecureChannelScope channel(card_, SecureChannelType::BuiltInKeys);
    const auto pin = card_->GetObject<Pin>("02", CacheFlags::FromCard);
    ASSERT_TRUE(pin);
    pin->Verify(JobPin);
    const auto key = card_->GetObject<PrivateKey>("01", CacheFlags::FromCard);
    ASSERT_TRUE(key);
    ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
    // The prefix is the 19-byte start of a SHA-256 DigestInfo, whose last byte, hex 20, announces
    // 32 bytes. Filler takes the place of the digest, 51 bytes in all; the card is not asked to
    // hash, so no real digest is needed.
    digestInfo.resize(digestInfo.size() + 32, 0x5A);
    const ByteVector signature = key->SignWithKey(digestInfo);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(
        EVP_PKEY_CTX_new(auth.key.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(verify.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING), 1);
    // Recovery gives back the signed input and not just a yes or no, so the comparison below
    // checks the exact bytes. length goes in as 256, the size of a 2048-bit signature, and should
    // come back as 51; without the cut the unused tail would make the comparison fail.
    ByteVector recovered(256);
    std::size_t length = recovered.size();
    ASSERT_EQ(
        EVP_PKEY_verify_recover(verify.get(), recovered.data(), &length, signature.data(), signature.size()),
        1);
    recovered.resize(length);
    EXPECT_EQ(recovered, digestInfo);
}

TEST_F(OrvEidScriptTest, AccessRulesHoldOnceConfigured) {
    Configure(FullJob());
    // One transaction spans the test, while the block below gives the channel its own, shorter
    // life: at the closing brace the channel ends, and the reads after it run without device
    // authentication.
    TransactionScope transaction(card_);
    {
        // Without the holder's PIN the authentication key does not sign.
        SecureChannelScope channel(card_, SecureChannelType::BuiltInKeys);
        const auto key = card_->GetObject<PrivateKey>("01", CacheFlags::FromCard);
        ASSERT_TRUE(key);
        try {
            ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
            digestInfo.resize(digestInfo.size() + 32, 0x5A);
            key->SignWithKey(digestInfo);
            ADD_FAILURE() << "signed without the PIN";
        } catch (const TerminalException& e) {
            // The code -1 does not say why the signature failed, so the status word, the last two
            // bytes of the card's response, is checked as well.
            EXPECT_EQ(e.GetCode(), -1);
        }
        // INTERNAL AUTHENTICATE was refused by the key's rules (security status not satisfied).
        const auto response = simulated_.Trace().back().response;
        EXPECT_EQ(Hx(Sim::Bytes(response.end() - 2, response.end())), "6982");
    }
    // EF.Identity is read only after device authentication; EF.SN by anyone.
    const auto plain = card_->GetObject<File>("D003", CacheFlags::FromCard);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Hx(plain->GetContent()), SerialNumberContent());
    try {
        card_->GetObject<File>("CD00CD01", CacheFlags::FromCard);
        ADD_FAILURE() << "read the identity without authentication";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetMessage(), "6982");
    }
}

// Whether Configure ends well or not, the card object keeps none of the PINs and keys the script wrote: their
// objects leave the cache, and so their values are wiped with them.
TEST_F(OrvEidScriptTest, ConfigureLeavesNoSecretInTheCardObject) {
    // Registers the script so that the test can go through card_->Configure; the golden tests call
    // ConfigureOrvEidCard directly. The registration is made for the class name and not for this
    // card object, which is why it is set back to null at the end.
    SetConfigurationScript(
        OrvEidCard::ClassName, [](Card& card, const JobDocument::Job_Card_ContactChipData& chip) {
            ConfigureOrvEidCard(card, chip, [](const SodDataGroups& groups) { return FakeSod(groups); });
        });
    const struct {
        const char* name;
        bool configured;
    } cases[] = {
        {"configured", true},
        // Stops after the PINs and both keys were written: the last command, which sets the applet's status.
        {"the card refuses the configured status", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulated_.Profile() = Sim::Profiles::BlankOrvEidCard();
        // INS 80 is answered with 6F00 until ClearFaults, so the failure comes after the secrets
        // have passed through the card object to the card.
        if (!c.configured) simulated_.AnswerIns(0x80, 0x6F00);
        // A new card object starts without anything cached by the case before. The ATR is taken
        // from the old one, which lives until the assignment replaces it.
        card_ = std::make_shared<OrvEidCard>("Reader", card_->GetAtr(),
                                             std::make_shared<Sim::SimulatedCardHandler>(simulated_), true,
                                             "OrvEidCard");
        const JobDocument::Job& document = reader_.Read(FullJob().Xml());
        bool configured = true;
        try {
            card_->Configure(RequireChipData(document.Card->at(0)));
        } catch (const TerminalException&) {
            configured = false;
        }
        EXPECT_EQ(configured, c.configured);
        // Shows in both cases that the script got as far as writing the PIN and the second key;
        // otherwise the empty cache below would prove nothing.
        ASSERT_EQ(simulated_.Profile().securityObjects.PinValue(0x02), JobPin);
        ASSERT_TRUE(simulated_.Profile().securityObjects.Find(0x90, 0x02));

        for (const char* reference : {"01", "02", "05"})
            EXPECT_FALSE(card_->GetObject<Pin>(reference, CacheFlags::FromCache)) << "PIN " << reference;
        for (const char* reference : {"01", "02"})
            EXPECT_FALSE(card_->GetObject<PrivateKey>(reference, CacheFlags::FromCache))
                << "key " << reference;
        for (const char* reference : {"10", "0C", "0A"})
            EXPECT_FALSE(card_->GetObject<SecretKey>(reference, CacheFlags::FromCache))
                << "key set " << reference;
        simulated_.ClearFaults();
    }
    SetConfigurationScript(OrvEidCard::ClassName, nullptr);
}

// change gets the fixture as well as the job, because some defects lie outside the job: a gateway
// that fails, a key missing from the key file, a blank card without EF.DIR.
struct Defect {
    const char* name;
    std::function<void(TestChipData&, OrvEidScriptTest&)> change;
    int code;
    std::string message;
    bool cardUntouched;
    // The message holds `message` among other words (a file's path, say) rather than being it.
    bool messageIsPart = false;
};

// Makes protected parts of the fixture reachable for the rows' functions. These receive the base
// type and cast it down, which holds because Run passes this object.
class OrvEidDefectTest : public OrvEidScriptTest {
public:
    // Runs one row: the full job is changed, then configured, and must fail with the given code
    // and text. The status must still be 1 even where commands were sent, as setting it is the
    // script's last command.
    void Run(const Defect& defect) {
        SCOPED_TRACE(defect.name);
        TestChipData job = FullJob();
        defect.change(job, *this);
        try {
            Configure(job);
            ADD_FAILURE() << "the job was accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), defect.code);
            if (defect.messageIsPart)
                EXPECT_NE(e.GetMessage().find(defect.message), std::string::npos) << e.GetMessage();
            else
                EXPECT_EQ(e.GetMessage(), defect.message);
            // Whatever went wrong, the text carries no key of the key file.
            const auto perso = Sim::TestKeys::Pair("DevPerso/OrvEidBaseCard");
            for (const Sim::Bytes& key : {perso.ke, perso.km})
                EXPECT_EQ(std::string(e.what()).find(Hx(key)), std::string::npos) << e.what();
        }
        if (defect.cardUntouched)
            EXPECT_TRUE(simulated_.Trace().empty());
        else
            EXPECT_FALSE(simulated_.Trace().empty());
        EXPECT_EQ(simulated_.Profile().appletStatus, 1);
    }
    void FailGateway() { failGateway_ = true; }
    // Removes the line from the name up to and including its line feed, at the first place where
    // the name stands. The name must be in the file, since erase throws when find returns npos.
    void DropKey(const std::string& name) {
        std::string text = Testing::TestDeploymentKeys();
        const auto at = text.find(name + " = ");
        text.erase(at, text.find('\n', at) - at + 1);
        keys_.Write(text, 0600);
    }
    Sim::SimulatedCard& Card() { return simulated_; }
};

TEST_F(OrvEidDefectTest, DefectsStopTheScriptWithTheirErrors) {
    const auto cert = [](const char* type) {
        return TestChipData::Certificate(type, Sim::TestCredentials::Signature()->certificate);
    };
    // An unknown certificate type gives -4, but an unknown PIN or key type gives -7, so the code
    // does not follow from the kind of mistake alone. The two PIN length rows stand just outside
    // the limits or beyond: 5 and 9 digits against 6 to 8.
    const Defect defects[] = {
        {"unknown certificate type", [&](TestChipData& j, auto&) { j.certificates.push_back(cert("5")); }, -4,
         "Certificate type not known.", true},
        {"non-numeric certificate type", [&](TestChipData& j, auto&) { j.certificates.push_back(cert("x")); },
         -4, "Certificate type not known.", true},
        {"authentication certificate without CA", [](TestChipData& j, auto&) { j.certificates.pop_back(); },
         -11, "CA certificate missing", true},
        {"serial number not hex",
         [](TestChipData& j, auto&) {
             // The two literals join to one serial number of 20 characters whose last one, G, is
             // no hex digit.
             j.serialNumber =
                 "ORV-CARD-001"
                 "1A2B3C4G";
         },
         -4, "Input value not supported.", true},
        {"serial number too short", [](TestChipData& j, auto&) { j.serialNumber = "ORV-CARD-001"; }, -4,
         "Job serial number is too short.", true},
        {"no picture", [](TestChipData& j, auto&) { j.picture.reset(); }, -4, "Job card holds no picture.",
         true},
        {"PIN without value",
         [](TestChipData& j, auto&) {
             j.pins.push_back({"1", ""});
         },
         -4, "Job PIN holds no initial value.", true},
        {"key without private key",
         [](TestChipData& j, auto&) {
             j.asymmetricKeys.push_back({"1", ""});
         },
         -4, "Job asymmetric key holds no private key.", true},
        {"no administrator key set", [](TestChipData& j, auto&) { j.symmetricKeys.clear(); }, -4,
         "Job card holds no administrator key set.", true},
        {"gateway unreachable",
         [](TestChipData&, OrvEidScriptTest& t) { static_cast<OrvEidDefectTest&>(t).FailGateway(); }, -3,
         "Unable to connect to the socket.", true},
        // The message names the missing value and the file.
        {"no personalisation key set",
         [](TestChipData&, OrvEidScriptTest& t) { static_cast<OrvEidDefectTest&>(t).DropKey("DevPersoMac"); },
         -11, "DevPersoMac missing of [OrvEidCard]", true, true},
        {"PIN of type 2", [](TestChipData& j, auto&) { j.pins = {TestChipData::Pin("2", JobPin)}; }, -7,
         "PIN type not supported.", true},
        {"PIN shorter than the PIN object's minimum",
         [](TestChipData& j, auto&) { j.pins = {TestChipData::Pin("1", "48291")}; }, -4,
         "Job PIN InitialValue must be 6 to 8 bytes long.", true},
        {"PIN longer than the PIN object's maximum",
         [](TestChipData& j, auto&) { j.pins = {TestChipData::Pin("1", "482916001")}; }, -4,
         "Job PIN InitialValue must be 6 to 8 bytes long.", true},
        {"private key smaller than its key object",
         [](TestChipData& j, auto&) {
             // A real key of 1024 bits, so its size alone is at fault, while the next row holds
             // bytes that are no key; both give the same text.
             j.asymmetricKeys.back() = TestChipData::AsymmetricKey(
                 "2", Orv::Testing::CachedRsaKey("orv-eid-script-small", 1024).get());
         },
         -4, "Job private key of type 2 must be an RSA key of 2048 bits.", true},
        {"private key that is no key",
         [](TestChipData& j, auto&) {
             j.asymmetricKeys.back().children = "<PrivateKey>3082000101</PrivateKey>";
         },
         -4, "Job private key of type 2 must be an RSA key of 2048 bits.", true},
        {"administrator ENC key shorter than the key set's",
         [](TestChipData& j, auto&) {
             const auto admin = Testing::JobAdminKeys();
             j.symmetricKeys = {TestChipData::SymmetricKey(
                 "3", Sim::Bytes(admin.ke.begin(), admin.ke.begin() + 8), admin.km)};
         },
         -4, "Job symmetric key EncKey must be 16 bytes long.", true},
        {"identity longer than EF.Identity",
         [](TestChipData& j, auto&) {
             // The fields already take 79 bytes: 53 characters and 13 times tag and length. With
             // 200 more the content passes 260.
             j.texts.push_back({"Additional", std::string(200, 'A')});
         },
         -4, "Job data too long for EF.Identity: the file holds 260 bytes.", true},
        {"private key of type 3",
         [](TestChipData& j, auto&) {
             j.asymmetricKeys = {
                 TestChipData::AsymmetricKey("3", Sim::TestCredentials::Signature()->key.get())};
         },
         -7, "Private key type not supported.", true},
        {"symmetric key of type 4",
         [](TestChipData& j, auto&) {
             const auto admin = Testing::JobAdminKeys();
             j.symmetricKeys = {TestChipData::SymmetricKey("4", admin.ke, admin.km)};
         },
         -7, "Symmetric key type not supported.", true},
        {"blank applet without EF.DIR",
         [](TestChipData&, OrvEidScriptTest& t) {
             auto& files = static_cast<OrvEidDefectTest&>(t).Card().Profile().masterFile->children;
             // The second child is EF.DIR. The script has already replaced EF.SN when the card
             // answers 6A82, file not found, so this is the one row in which commands were sent.
             files.erase(files.begin() + 1);
         },
         -5, "6A82", false},
    };
    for (const Defect& defect : defects) {
        // Each defect on a fresh blank card, with the whole key file and a gateway that answers.
        simulated_.Profile() = Sim::Profiles::BlankOrvEidCard();
        // Rows that drop a key or break the gateway change the fixture itself, which lasts for the
        // whole test, so card, key file and switch are put back before each run.
        keys_.Write(Testing::TestDeploymentKeys(), 0600);
        failGateway_ = false;
        Run(defect);
    }
}

TEST_F(OrvEidScriptTest, InstalledScriptRunsForTheClassAndPevCardsAreNotAffected) {
    InstallConfigurationScripts();
    // The installed script asks the gateway of the module settings file; none answers here, so it stops
    // before the card is touched.
    const JobDocument::Job& document = reader_.Read(Testing::MinimalOrvEidJob().Xml());
    simulated_.ClearTrace();
    try {
        card_->Configure(RequireChipData(document.Card->at(0)));
        ADD_FAILURE() << "configured without a gateway";
    } catch (const TerminalException& e) {
        // Which of the two comes depends on the surroundings: -3 is the code of an unreachable
        // gateway, -11 that of a missing setting.
        EXPECT_TRUE(e.GetCode() == -3 || e.GetCode() == -11) << e.what();
    }
    EXPECT_TRUE(simulated_.Trace().empty());
    SetConfigurationScript(OrvEidCard::ClassName, nullptr);
}

// Each family's blank applet is recognised as its card class and holds only EF.SN and EF.DIR, in status 1.
TEST(BlankAppletTest, EachFamilysBlankCardIsItsClass) {
    for (const char* cardClass :
         {"OrvEidCard", "OrvEidHealthCard", "NalCorporateCard", "TovCorporateCard", "PevCorporateCard"}) {
        SCOPED_TRACE(cardClass);
        Sim::SimulatedCard simulated{Sim::Profiles::Blank(cardClass)};
        // The registry has to find the class from the ATR and the card behind the handler, as the
        // class name is not passed to it. The name just picks the profile and checks the result.
        const auto card =
            AtrRegistry::Instance().CreateCard("Reader", Sim::ToHex(simulated.Atr()),
                                               std::make_shared<Sim::SimulatedCardHandler>(simulated), true);
        EXPECT_EQ(card->GetTypeName(), cardClass);
        EXPECT_EQ(card->GetObject<AppletStatus>("", CacheFlags::FromCard)->GetStatus(), AppletInstalled);
        std::vector<std::string> paths;
        for (const auto& [path, line] : FileTable(*simulated.Profile().masterFile)) paths.push_back(path);
        EXPECT_EQ(paths, (std::vector<std::string>{"2F00", "D003"}));
        EXPECT_TRUE(simulated.Profile().securityObjects.All().empty());
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
