// The health card's configuration script on a simulated blank applet: the golden card of a full and of a
// minimal job, the job defects and the progress lines.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "JobDocumentH.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/HealthCardScript.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/ScriptTestSupport.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/CachedKeys.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

using namespace Testing;

// The rule strings are compared as text with what the simulated card holds after the script. AR1
// and AR2 belong to the files in TemplateFiles, AR3 to the two files under CD00, AR4 to the
// certificate files, AR5 to the two folders. The Ar... strings below belong to objects in
// ExpectedObjects.
constexpr char AR1[] = "7BFFFFFFFFA600";
constexpr char AR2[] = "7BFFFFFFFFA6007BFFFFFFFFBA007BFFFFFFFFAE00";
constexpr char AR3[] = "7BADFFFFFFA6A67BFFFFFFFFAEA77BFFFFFFFFAFAD";
constexpr char AR4[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF";
constexpr char AR5[] = "7AFFFFFFFFAD";
constexpr char ArPin[] = "F3A7A7FFA6A6F3FFFFFFAEA7F3FFFFFFFFAD";
constexpr char ArPrk[] = "FBA6A6BAA6A6A6FBBABAFFBABAA7FBAEAEFFAEAEAD";
constexpr char ArPuk[] = "EBFFFFA6A6A6EBFFFFBABAA7EBFFFFAEAEAD";
constexpr char ArDevKey[] = "ABFF03A6A6ABFF04FFA7ABFF05FFAD";
// Ten characters, the longest PIN the script accepts according to the defect test below, and the
// length that the full job passes to ExpectedObjects.
constexpr char JobPin[] = "2468024680";

// The files every health card gets, by path: SFI, size, rules and content.
struct ExpectedFile {
    // Two hex digits, or empty for a file without one. It shows up in the expected FCP but not in
    // the expected file line, so a wrong value fails the CreatedFcps comparison alone.
    std::string sfi;
    // Size in bytes. Content shorter than this is padded up to it before the comparison, so an
    // empty content stands for a file that holds nothing but padding.
    std::size_t size;
    std::string rules;
    std::string content;
};
// Sizes count bytes, not hex digits: the 24 digits of D003 are its 12 bytes. The nested Tlv calls
// of 7005 add up the same way: each certificate takes 13 + 6 + 12 = 31 bytes, two take 62, and the
// outer tag and length make 64. Changing a label or a path there means changing the size too.
std::map<std::string, ExpectedFile> TemplateFiles() {
    return {
        {"2F00",
         {"F0", 85, AR1,
          "61194F0FA0000005016961736563632E617070500649415345434361384F0FE828BD080F6961736563632E617070501243"
          "494"
          "120666F72204941534543432061707073114F0FA0000005016961736563632E617070"}},
        {"D003", {"E0", 12, AR1, "5A0A43524F00001A2B3C4DFF"}},
        {"5032",
         {"90", 43, AR1,
          "3029020101041400000000000000000000000030303030303834310C06494153454343030206C030003000"}},
        {"5031",
         {"88", 48, AR1,
          "A006300404027002A106300404027004A306300404027003A406300404027005A706300404027006A80630040402700"
          "1"}},
        {"7001",
         {"", 39, AR1, "302530090C0550494E434830003003040101A1133011030304C0500A0105020106020108800101"}},
        {"7002",
         {"", 88, AR2,
          "3056300E0C06434850724B31030207803000300C040101030205600201013000A10B3009300304010102020400300E0C06"
          "4348"
          "50724B33030207803000300C040103030205600201033000A10B3009300304010302020800"}},
        {"7003",
         {"", 59, AR1,
          "301C300C0C0844657641646D696E3000300C04010A0302000102010A3000301B300B0C07446576557365723000300C0401"
          "0C03"
          "02000102010C3000"}},
        // EF.CD names the files the certificates are written to.
        {"7005",
         {"", 64, AR2,
          Tlv("30", Tlv("30", Tlv("0C", Text("CHCert1")) + "3000") + Tlv("30", Tlv("04", "C001")) +
                        Tlv("A1", Tlv("30", Tlv("30", Tlv("04", "C000C001")))) +
                        Tlv("30", Tlv("0C", Text("CHCert3")) + "3000") + Tlv("30", Tlv("04", "C003")) +
                        Tlv("A1", Tlv("30", Tlv("30", Tlv("04", "C000C003")))))}},
        {"7006", {"", 31, AR1, "301D30090C0545462E534E300030080C06494153454343A10630040402D003"}},
    };
}

// Returns the modulus as big-endian hex without leading zeros, the form in which the public key's
// line in ExpectedObjects carries it. A 1024-bit key gives 128 bytes, so 256 digits.
std::string Modulus(EVP_PKEY* key) {
    // Starting from null makes OpenSSL allocate the number, which is then this function's to free.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    Sim::Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return Hx(bytes);
}

// A 1024-bit key pair for the CH1 pair (a test key of the build).
EVP_PKEY* Key1024() {
    // The static pointer keeps the key alive until the process ends, so the raw pointer handed out
    // stays valid. The job, the expected modulus and the signature check must all use this same
    // key.
    static const std::shared_ptr<EVP_PKEY> key = Orv::Testing::CachedRsaKey("health-card-ch1", 1024);
    return key.get();
}

// Builds the progress lines in the exact order the script must log them, since the tests compare
// whole vectors. With full false, the lines about values taken from the job drop out, while those
// about creating files and objects stay.
std::vector<std::string> HealthProgress(bool full) {
    std::vector<std::string> lines{"Configure...",
                                   "Prepare EF.DIR file.",
                                   "Prepare EF.SN file.",
                                   "Prepare EF.CIAInfo file.",
                                   "Prepare EF.OD file.",
                                   "Prepare EF.AOD file.",
                                   "Prepare EF.PrKD file.",
                                   "Prepare EF.SKD file.",
                                   "Prepare EF.PuKD file.",
                                   "Prepare EF.CD file.",
                                   "Prepare and personalize EF.DCOD file.",
                                   "Prepare EF.Identity file.",
                                   "Prepare EF.CardInfo file."};
    // These lines depend on the job's certificates, but both certificate files are created further
    // down for either job. A minimal job therefore still leaves two files of 3072 bytes, without a
    // certificate in them.
    if (full) lines.insert(lines.end(), {"Prepare EF.CertCH1 file.", "Prepare EF.CertCH3 file."});
    // Adds the usual two lines for one item, creation before personalization. The kind is the last
    // word of the line, "file" or "object".
    const auto pair = [&](const std::string& what, const std::string& kind) {
        lines.push_back("Create " + what + " " + kind + ".");
        lines.push_back("Personalize " + what + " " + kind + ".");
    };
    // EF.SN and EF.DIR are the two files deleted before they are created again, and EF.SN goes
    // first although EF.DIR was prepared first.
    lines.push_back("Delete existing EF.SN file.");
    pair("EF.SN", "file");
    lines.push_back("Delete existing EF.DIR file.");
    pair("EF.DIR", "file");
    // EF.PuKD has a prepare line above but none here, so this list can't be derived from the
    // prepare lines.
    for (const char* name : {"CIAInfo", "OD", "AOD", "PrKD", "SKD", "CD"})
        pair(std::string("EF.") + name, "file");
    lines.insert(lines.end(), {"Create and personalize EF.DCOD file.", "Personalize EF.DCOD file.",
                               "Create DF.Data folder."});
    pair("EF.Identity", "file");
    pair("EF.CardInfo", "file");
    lines.push_back("Create DF.Cert folder.");
    pair("EF.CertCH1", "file");
    pair("EF.CertCH3", "file");
    // Logged when the PIN comes from the job. With the minimal job the deployment's default PIN is
    // used and no line announces it.
    if (full) lines.push_back("Set value from XML.");
    pair("SDO.PinCH", "object");
    for (const char* name : {"PrKCH1", "PuKCH1", "PrKCH3", "PuKCH3"})
        lines.push_back(std::string("Create SDO.") + name + " object.");
    // All four key objects are created before the first of them is filled. Without job keys they
    // stay on the card as empty objects, which is why ExpectedObjects adds their values
    // separately.
    if (full)
        for (const char* pairName : {"CH1", "CH3"})
            for (const char* kind : {"PrK", "PuK"}) {
                lines.push_back(std::string("Extract SDO.") + kind + pairName + " object from XML.");
                lines.push_back(std::string("Personalize SDO.") + kind + pairName + " object.");
            }
    pair("SDO.DevPerso", "object");
    pair("SDO.DevUser", "object");
    if (full) lines.push_back("Retrieve SDO.DevAdmin object from XML.");
    pair("SDO.DevAdmin", "object");
    // Environments 1 to 5 get no personalize line because they carry no 7B content, matching the
    // five empty entries of crts in ExpectedObjects. Numbers 11 and 12 are not created at all.
    for (int n = 1; n <= 5; ++n) lines.push_back("Create SDO.SE#" + std::to_string(n) + " object.");
    for (int n : {6, 7, 8, 9, 10, 13, 14, 15}) pair("SDO.SE#" + std::to_string(n), "object");
    lines.push_back("Set applet status to CONFIGURED.");
    return lines;
}

// Each test writes the key file, runs the real script through the card class against a simulated
// blank applet, and then reads the result from the simulator's profile rather than through the
// card class. The log is shared by the whole suite, while card, simulator and key file are new for
// each test.
class HealthScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log_ = new TerminalLog(); }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void SetUp() override {
        // Must come before Configure, because the script takes the default PIN and the
        // deployment's keys from this file.
        keys_.Write(TestDeploymentKeys(), 0600);
        // Drops lines left in the shared log by an earlier test, which would otherwise show up in
        // this test's progress.
        log_->Take();
    }

    // Turns the general full job into one the health card accepts: no picture, and certificates
    // and key pairs of types 1 and 3. Key pair 1 comes from Key1024 and not from the
    // authentication credential, so signatures made with key 01 have to be checked against
    // Key1024.
    TestChipData FullJob() const {
        TestChipData job =
            FullOrvEidJob(*Sim::TestCredentials::Authentication(), *Sim::TestCredentials::Signature(),
                          *Sim::TestCredentials::Signature(), JobPin);
        job.picture.reset();
        job.certificates = {
            TestChipData::Certificate("1", Sim::TestCredentials::Authentication()->certificate),
            TestChipData::Certificate("3", Sim::TestCredentials::Signature()->certificate)};
        job.asymmetricKeys = {TestChipData::KeyPair("1", Key1024()),
                              TestChipData::KeyPair("3", Sim::TestCredentials::Signature()->key.get())};
        return job;
    }
    // A job left at its defaults, which forces the script to fall back on the deployment's PIN and
    // administrator keys.
    TestChipData MinimalJob() const {
        TestChipData job;
        return job;
    }

    void Configure(const TestChipData& job) {
        const JobDocument::Job& document = reader_.Read(job.Xml());
        // Clearing after the job is parsed and right before the script starts makes the trace hold
        // this run's commands alone. The defect test relies on that when it checks that the trace
        // is empty.
        simulated_.ClearTrace();
        ConfigureHealthCard(*card_, RequireChipData(document.Card->at(0)));
    }

    // The files and objects every health card holds, with the job's parts filled in by the tests.
    std::map<std::string, std::string> ExpectedFiles(const std::string& identity, const std::string& cardInfo,
                                                     const std::string& cert1, const std::string& cert3,
                                                     std::map<std::string, std::string>* fcps) const {
        std::map<std::string, std::string> files;
        // Records one file twice: under its full path for the content, and under its last four
        // digits for the FCP. CD00CD01 is thus found as CD01 in fcps, so file identifiers must be
        // unique across folders.
        const auto ef = [&](const std::string& path, const ExpectedFile& e) {
            files[path] = std::to_string(e.size) + " " + e.rules + " " + Padded(e.content, e.size);
            (*fcps)[path.substr(path.size() - 4)] =
                EfFcp(path.substr(path.size() - 4), e.size, e.rules, e.sfi);
        };
        for (const auto& [path, e] : TemplateFiles()) ef(path, e);
        ef("CD00CD01", {"", 260, AR3, identity});
        ef("CD00CD03", {"", 260, AR3, cardInfo});
        ef("C000C001", {"", 3072, AR4, cert1});
        ef("C000C003", {"", 3072, AR4, cert3});
        // Folders have no size or content, so their line holds just the marker and the rules.
        for (const char* folder : {"CD00", "C000"}) {
            files[folder] = std::string("DF ") + AR5;
            (*fcps)[folder] = DfFcp(folder, AR5);
        }
        return files;
    }

    // Object names are class and reference in hex, such as 81/02. The PIN shows up by its length
    // alone, and keys says whether the key objects hold values, so the tests check the PIN itself
    // separately.
    std::map<std::string, std::string> ExpectedObjects(std::size_t pinLength, bool keys) const {
        // Secret values appear as tag, # and length: the end of the line reads as 90 with 16
        // bytes, then 91 with 16 bytes. Two different keys give the same line, hence the separate
        // SecretKeyValue checks.
        const auto secretKey = [](const std::string& rules) {
            return "A0=9A01009B0100" + Tlv("A1", Tlv("8C", rules)) + "80020010 A2=90#1691#16";
        };
        std::map<std::string, std::string> objects{
            {"81/02", "A0=9A010A9B010A9C02FF009D02FF00" + Tlv("A1", Tlv("8C", ArPin)) +
                          Tlv("A5", "010101020102030102") + " 7F41=80010A81010582#" +
                          std::to_string(pinLength)},
            {"8A/10", secretKey("AB8811F43A3594427679")},
            {"8A/0C", secretKey(ArDevKey)},
            {"8A/0A", secretKey(ArDevKey)},
        };
        // The sizes are modulus bytes in hex: 0080 is 128 bytes or 1024 bits, 0100 is 256 bytes or
        // 2048 bits.
        for (const auto& [reference, size] : {std::pair{"01", "0080"}, std::pair{"03", "0100"}}) {
            objects[std::string("90/") + reference] =
                "A0=9E0100" + Tlv("A1", Tlv("8C", ArPrk)) + "8002" + size;
            // Here the size stands before the rules, while the private key has it after them. The
            // comparison is textual, so the order counts.
            objects[std::string("A0/") + reference] =
                "A0=8002" + std::string(size) + Tlv("A1", Tlv("8C", ArPuk));
        }
        if (keys) {
            // Five private components, each half as long as the modulus: 64 bytes for the 1024-bit
            // key and 128 for the 2048-bit key. Lengths alone are compared here.
            objects["90/01"] += " 7F48=92#6493#6494#6495#6496#64";
            objects["90/03"] += " 7F48=92#12893#12894#12895#12896#128";
            // Public keys are compared by value: the whole modulus, then the exponent 010001,
            // which is 65537, in three bytes.
            objects["A0/01"] += " 7F49=" + Tlv("81", Modulus(Key1024())) + "8203010001";
            objects["A0/03"] +=
                " 7F49=" + Tlv("81", Modulus(Sim::TestCredentials::Signature()->key.get())) + "8203010001";
        }
        // Runs parallel to crts below: entry n - 1 of both arrays describes environment n, so they
        // must keep the same ten positions.
        const char* lists[] = {"01", "02", "03", "04", "05", "0102030405", "0102030405", "03", "04", "04"};
        // user and admin differ in two bytes: the key reference, 0C or 0A as in objects 8A/0C and
        // 8A/0A, and the byte that follows 5F4C01.
        const std::string user = "A40980018C83010C9501C0A40A80019E5F4C0100950180";
        const std::string admin = "A40980018C83010A9501C0A40A80019E5F4C0101950180";
        const std::string crts[] = {"",   "",
                                    "",   "",
                                    "",   "A40980018C8301109501C0",
                                    user, user + "A409800100830102950108",
                                    user, user + "A409800100830102950108"};
        const auto environment = [&](int n, const std::string& list, const std::string& crt) {
            char name[8];
            // The number is written in upper-case hex, so environment 10 becomes FB/0A and 13
            // becomes FB/0D.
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

    // Reads the real bytes of a secret key from the simulator's profile, which the object table
    // doesn't show. The object must exist on the card. A missing tag gives an empty value, which
    // then fails the comparison with the expected key.
    Sim::Bytes SecretKeyValue(std::uint8_t reference, std::uint8_t tag) const {
        for (const auto& [t, content] : simulated_.Profile().securityObjects.Find(0x8A, reference)->values)
            if (t.size() == 1 && t[0] == 0xA2)
                return Sim::FindElement(content, Sim::Bytes{tag}).value_or(Sim::Bytes{});
        return {};
    }

    TestKeyFile keys_;
    Sim::SimulatedCard simulated_{Sim::Profiles::BlankOrvEidHealthCard()};
    // Built from simulated_, so it must stay declared after it: members are initialized in the
    // order of declaration.
    std::shared_ptr<OrvEidHealthCard> card_ = std::make_shared<OrvEidHealthCard>(
        "Reader", Sim::ToHex(simulated_.Atr()), std::make_shared<Sim::SimulatedCardHandler>(simulated_), true,
        "OrvEidHealthCard");
    Cas::JobDocumentReader reader_;
    static TerminalLog* log_;
};
TerminalLog* HealthScriptTest::log_ = nullptr;

// Takes the lines out of the shared log and keeps the progress lines in their order, so call it
// once per run, after Configure.
std::vector<std::string> Progress(TerminalLog& log) {
    const auto lines = log.Take();
    std::vector<std::string> progress;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress), IsProgress);
    return progress;
}

TEST_F(HealthScriptTest, FullJobGivesTheGoldenCard) {
    Configure(FullJob());
    // The run 080009000A000B000C00 is five elements, 08 to 0C, each with length zero: fields
    // without a value still have to appear.
    const std::string identity =
        Tlv("01", Tlv("01", Text("ANA")) + Tlv("02", Text("HORVAT")) + Tlv("03", Text("19800214")) +
                      Tlv("04", Text("ZAGREB")) + Tlv("05", Text("F")) + Tlv("06", Text("ZAGREB, ILICA 1")) +
                      Tlv("07", Text("12345678903")) + "080009000A000B000C00" + Tlv("0D", Text("HRV")));
    const std::string cardInfo =
        Tlv("04", Tlv("01", Text("112233445")) + Tlv("02", Text("20260101")) + Tlv("03", Text("20360101")) +
                      Tlv("04", Text("PU ZAGREB")) + Tlv("05", Text("HRV")));
    std::map<std::string, std::string> fcps;
    // Also fills fcps, so it has to run before CreatedFcps is compared. Each certificate is
    // expected inside an element with tag 03.
    const auto files =
        ExpectedFiles(identity, cardInfo, Tlv("03", Hx(Sim::TestCredentials::Authentication()->certificate)),
                      Tlv("03", Hx(Sim::TestCredentials::Signature()->certificate)), &fcps);
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), files);
    EXPECT_EQ(CreatedFcps(simulated_), fcps);
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), ExpectedObjects(10, true));
    // Status 2 is what a completed script leaves. The defect test expects 1 for a card whose
    // script stopped.
    EXPECT_EQ(simulated_.Profile().appletStatus, 2);
    EXPECT_EQ(simulated_.Profile().securityObjects.PinValue(0x02), JobPin);
    // The administrator key must be the job's own here, whereas the minimal job has to end up with
    // the deployment's pair.
    EXPECT_EQ(SecretKeyValue(0x0A, 0x91), JobAdminKeys().ke);
    EXPECT_EQ(SecretKeyValue(0x0A, 0x90), JobAdminKeys().km);
    EXPECT_EQ(SecretKeyValue(0x0C, 0x91), Sim::TestKeys::Pair("DevUser/OrvEidHealthCard").ke);
    // This key belongs to the pair named after OrvEidBaseCard, unlike the other deployment keys,
    // which are named after OrvEidHealthCard.
    EXPECT_EQ(SecretKeyValue(0x10, 0x90), Sim::TestKeys::Pair("DevPerso/OrvEidBaseCard").km);

    EXPECT_EQ(Progress(*log_), HealthProgress(true));
}

TEST_F(HealthScriptTest, MinimalJobGivesTheGoldenCard) {
    Configure(MinimalJob());
    std::map<std::string, std::string> fcps;
    // This comparison fills fcps as a side effect and must stay ahead of the next one. The four
    // empty strings mean that identity, card info and both certificate files hold padding alone.
    EXPECT_EQ(FileTable(*simulated_.Profile().masterFile), ExpectedFiles("", "", "", "", &fcps));
    EXPECT_EQ(CreatedFcps(simulated_), fcps);
    // Five is the length of the default PIN, and false leaves the key pairs without values.
    EXPECT_EQ(ObjectTable(simulated_.Profile().securityObjects), ExpectedObjects(5, false));
    // The deployment's default PIN and administrator key set.
    EXPECT_EQ(simulated_.Profile().securityObjects.PinValue(0x02), HealthDefaultPin);
    EXPECT_EQ(SecretKeyValue(0x0A, 0x91), Sim::TestKeys::Pair("DevAdmin/OrvEidHealthCard").ke);
    EXPECT_EQ(SecretKeyValue(0x0A, 0x90), Sim::TestKeys::Pair("DevAdmin/OrvEidHealthCard").km);
    EXPECT_EQ(Progress(*log_), HealthProgress(false));
}

// Shows that the key objects work and don't just look right in the table: the card signs after the
// job's PIN, and the signature is opened with the public half of the key that went into the job.
TEST_F(HealthScriptTest, ConfiguredCardSignsWithTheJobsKey) {
    Configure(FullJob());
    TransactionScope transaction(card_);
    SecureChannelScope channel(card_, SecureChannelType::BuiltInKeys);
    card_->GetObject<Pin>("02", CacheFlags::FromCard)->Verify(JobPin);
    // This is the 19-byte DigestInfo header for SHA-256, ending in 0420 for a 32-byte digest. The
    // 32 filler bytes take the digest's place and make 51 bytes in all.
    ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
    digestInfo.resize(digestInfo.size() + 32, 0x33);
    const ByteVector signature =
        card_->GetObject<PrivateKey>("01", CacheFlags::FromCard)->SignWithKey(digestInfo);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(EVP_PKEY_CTX_new(Key1024(), nullptr),
                                                                       EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(verify.get()), 1);
    // Room for the full 128 bytes of a 1024-bit block. Recovery strips the padding and sets length
    // to what remains, which must be the 51 bytes of digestInfo, hence the resize before the
    // comparison.
    ByteVector recovered(128);
    std::size_t length = recovered.size();
    ASSERT_EQ(
        EVP_PKEY_verify_recover(verify.get(), recovered.data(), &length, signature.data(), signature.size()),
        1);
    recovered.resize(length);
    EXPECT_EQ(recovered, digestInfo);
}

// Each defect changes one thing in an otherwise complete job, so the expected error can be put
// down to that change. The checks have to finish before the first card command, which the empty
// trace proves.
TEST_F(HealthScriptTest, DefectsStopTheScriptWithTheirErrors) {
    struct Defect {
        const char* name;
        std::function<void(TestChipData&)> change;
        int code;
        std::string message;
        // Compared with whether the trace is empty, so true means that not a single command was
        // sent.
        bool cardUntouched;
    };
    const Defect defects[] = {
        {"certificate of type 2",
         [](TestChipData& j) {
             j.certificates.push_back(TestChipData::Certificate("2", Sim::Bytes{0x30, 0x00}));
         },
         -4, "Certificate type not known.", true},
        {"serial number not hex",
         [](TestChipData& j) {
             j.serialNumber =
                 "ORV-CARD-001"
                 "XYZ12345";
         },
         -4, "Input value not supported.", true},
        {"PIN without value",
         [](TestChipData& j) {
             // Added to the job's PINs instead of replacing them, so a valid PIN in the list must
             // not make up for the one without a value.
             j.pins.push_back({"1", ""});
         },
         -4, "Job PIN holds no initial value.", true},
        {"key pair without its public key",
         [](TestChipData& j) { j.asymmetricKeys = {TestChipData::AsymmetricKey("1", Key1024())}; }, -4,
         "Job asymmetric key holds no key pair.", true},
        {"PIN of type 2", [](TestChipData& j) { j.pins = {TestChipData::Pin("2", JobPin)}; }, -7,
         "PIN type not supported.", true},
        {"PIN longer than the PIN object's maximum",
         [](TestChipData& j) { j.pins = {TestChipData::Pin("1", "12345678901")}; }, -4,
         "Job PIN InitialValue must be 5 to 10 bytes long.", true},
        {"2048-bit key for the 1024-bit key pair",
         [](TestChipData& j) {
             j.asymmetricKeys = {TestChipData::KeyPair("1", Sim::TestCredentials::Signature()->key.get())};
         },
         -4, "Job private key of type 1 must be an RSA key of 1024 bits.", true},
        {"key of type 2 after one of type 1",
         [](TestChipData& j) {
             // The first pair is acceptable and the second is not. Because the trace must still be
             // empty, the script has to check the whole list before it acts on the first entry.
             j.asymmetricKeys = {TestChipData::KeyPair("1", Key1024()),
                                 TestChipData::KeyPair("2", Key1024())};
         },
         -4, "Asymmetric key type not supported.", true},
        {"symmetric key of type 1",
         [](TestChipData& j) {
             // The key values are the valid administrator pair, so the type is the sole reason to
             // refuse.
             j.symmetricKeys = {TestChipData::SymmetricKey("1", JobAdminKeys().ke, JobAdminKeys().km)};
         },
         -7, "Symmetric key type not supported.", true},
    };
    for (const Defect& defect : defects) {
        SCOPED_TRACE(defect.name);
        // Puts the blank applet back, so that no defect starts from what an earlier one left on
        // the card.
        simulated_.Profile() = Sim::Profiles::BlankOrvEidHealthCard();
        TestChipData job = FullJob();
        defect.change(job);
        try {
            Configure(job);
            // Records the failure without leaving the loop, so the remaining defects are still
            // tried.
            ADD_FAILURE() << "the job was accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), defect.code);
            EXPECT_EQ(e.GetMessage(), defect.message);
        }
        EXPECT_EQ(simulated_.Trace().empty(), defect.cardUntouched);
        EXPECT_EQ(simulated_.Profile().appletStatus, 1);
    }

    // Without the default PIN in the key file nothing reaches the card, and the message names the value.
    simulated_.Profile() = Sim::Profiles::BlankOrvEidHealthCard();
    std::string text = TestDeploymentKeys();
    const auto at = text.find("DefaultPin = ");
    // Removes the entry together with its line break: 13 characters up to the value, five for the
    // PIN and one for the newline, 19 in all. The search takes the first DefaultPin in the text,
    // which must be the one of the OrvEidHealthCard section for the message below to match.
    text.erase(at, text.find('\n', at) - at + 1);
    keys_.Write(text, 0600);
    try {
        // The minimal job brings no PIN of its own, so the script has to ask for the default that
        // was just removed.
        Configure(MinimalJob());
        ADD_FAILURE() << "configured without the default PIN";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -11);
        // Only part of the message is compared, and the full text is printed if that part is not
        // found.
        EXPECT_NE(e.GetMessage().find("DefaultPin missing of [OrvEidHealthCard]"), std::string::npos)
            << e.GetMessage();
    }
    EXPECT_TRUE(simulated_.Trace().empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
