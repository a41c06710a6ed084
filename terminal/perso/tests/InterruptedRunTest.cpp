// A configuration that stops at any card command of its script, by a card error or a reset, leaves a card
// that a second run with the same job completes: each family's script is interrupted at every one of its
// commands, run again, and must leave the card a clean run leaves, which then signs with the job's key. A
// card that refuses to delete what the earlier run left stops the second run with the failure that says so.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "JobDocumentH.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/CorporateCardScript.h"
#include "terminal/perso/HealthCardScript.h"
#include "terminal/perso/NalCardScript.h"
#include "terminal/perso/OrvEidCardScript.h"
#include "terminal/perso/ScriptFrame.h"
#include "terminal/perso/tests/ScriptTestSupport.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/CachedKeys.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::TestChipData;
using namespace Testing;

constexpr char JobPin[] = "482916";

// One family: its blank card, its script, a full job, and the key that signs after the job's PIN.
struct Family {
    const char* cardClass;
    std::function<void(Card&, const JobDocument::Job_Card_ContactChipData&)> configure;
    std::function<TestChipData()> job;
    const char* signingKey;
};

TestChipData BaseJob() {
    return FullOrvEidJob(*Sim::TestCredentials::Authentication(), *Sim::TestCredentials::Signature(),
                         *Sim::TestCredentials::Signature(), JobPin);
}

const Family Families[] = {
    {"OrvEidCard",
     [](Card& card, const JobDocument::Job_Card_ContactChipData& chip) {
         ConfigureOrvEidCard(card, chip, FakeSod);
     },
     BaseJob, "01"},
    {"OrvEidHealthCard", ConfigureHealthCard,
     [] {
         TestChipData job = BaseJob();
         job.picture.reset();
         job.certificates = {
             TestChipData::Certificate("1", Sim::TestCredentials::Authentication()->certificate),
             TestChipData::Certificate("3", Sim::TestCredentials::Signature()->certificate)};
         job.asymmetricKeys = {
             TestChipData::KeyPair("1", Orv::Testing::CachedRsaKey("health-card-ch1", 1024).get()),
             TestChipData::KeyPair("3", Sim::TestCredentials::Signature()->key.get())};
         return job;
     },
     "03"},
    {"TovCorporateCard", ConfigureTovCorporateCard,
     [] {
         TestChipData job = BaseJob();
         job.certificates.pop_back();
         return job;
     },
     "01"},
    {"NalCorporateCard", ConfigureNalCorporateCard,
     [] {
         TestChipData job = BaseJob();
         job.certificates.pop_back();
         return job;
     },
     "01"},
};

std::string DeploymentKeys() {
    const auto perso = Sim::TestKeys::Pair("DevPerso/NalCorporateCard");
    return TestDeploymentKeys() + "[NalCorporateCard]\nDevPersoEnc = " + Sim::ToHex(perso.ke) +
           "\nDevPersoMac = " + Sim::ToHex(perso.km) + "\n";
}

// The entries of two tables that differ, by name: "" when none.
std::string Differences(const std::map<std::string, std::string>& actual,
                        const std::map<std::string, std::string>& expected) {
    std::string names;
    for (const auto& [name, line] : actual)
        if (!expected.contains(name) || expected.at(name) != line) names += name + " ";
    for (const auto& [name, line] : expected)
        if (!actual.contains(name)) names += "(missing " + name + ") ";
    return names;
}

// One blank card of the family and the host's card class over it.
struct BlankCard {
    explicit BlankCard(const char* cardClass)
        : simulated(Sim::Profiles::Blank(cardClass)),
          card(AtrRegistry::Instance().CreateCard("Reader", Sim::ToHex(simulated.Atr()),
                                                  std::make_shared<Sim::SimulatedCardHandler>(simulated),
                                                  true)) {}
    std::map<std::string, std::string> Files() const { return FileTable(*simulated.Profile().masterFile); }
    std::map<std::string, std::string> Objects() const {
        return ObjectTable(simulated.Profile().securityObjects);
    }

    Sim::SimulatedCard simulated;
    std::shared_ptr<Card> card;
};

class InterruptedRunTest : public ::testing::Test {
protected:
    void SetUp() override { keys_.Write(DeploymentKeys(), 0600); }

    const JobDocument::Job_Card_ContactChipData& Chip(const Family& family) {
        documents_.push_back(std::make_unique<Cas::JobDocumentReader>());
        return RequireChipData(documents_.back()->Read(family.job().Xml()).Card->at(0));
    }

    // The job's PIN opens the family's signing key, which signs.
    static void ExpectSigns(BlankCard& blank, const Family& family) {
        TransactionScope transaction(blank.card);
        SecureChannelScope channel(blank.card, SecureChannelType::BuiltInKeys);
        blank.card->GetObject<Pin>("02", CacheFlags::FromCard)->Verify(JobPin);
        ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
        digestInfo.resize(digestInfo.size() + 32, 0x5A);
        EXPECT_FALSE(blank.card->GetObject<PrivateKey>(family.signingKey, CacheFlags::FromCard)
                         ->SignWithKey(digestInfo)
                         .empty());
    }

    Testing::TestKeyFile keys_;
    std::vector<std::unique_ptr<Cas::JobDocumentReader>> documents_;
};

TEST_F(InterruptedRunTest, SecondRunAfterAFailureAtAnyCommandCompletesTheCard) {
    enum class Fault { CardError, Reset };
    for (const Family& family : Families) {
        SCOPED_TRACE(family.cardClass);
        const auto& chip = Chip(family);
        BlankCard clean(family.cardClass);
        family.configure(*clean.card, chip);
        const std::size_t commands = clean.simulated.Trace().size();
        ASSERT_GT(commands, 40u);
        for (const Fault fault : {Fault::CardError, Fault::Reset}) {
            for (std::size_t at = 1; at <= commands; ++at) {
                SCOPED_TRACE("fault at command " + std::to_string(at) +
                             (fault == Fault::Reset ? " (reset)" : " (card error)"));
                BlankCard blank(family.cardClass);
                if (fault == Fault::Reset)
                    blank.simulated.ResetAt(at);
                else
                    blank.simulated.AnswerAt(at, 0x6581);
                try {
                    family.configure(*blank.card, chip);
                } catch (const TerminalException& e) {
                    EXPECT_EQ(ClassifyConfigureFailure(e), ConfigureStop::CardPartlyConfigured) << e.what();
                }
                // The status command's answer is not judged: a lost one leaves status 1 and all else written.
                if (blank.simulated.Profile().appletStatus == 2) continue;
                blank.card->GetCache().Clear();
                try {
                    family.configure(*blank.card, chip);
                } catch (const TerminalException& e) {
                    ADD_FAILURE() << "second run: " << e.what();
                    continue;
                }
                EXPECT_EQ(blank.simulated.Profile().appletStatus, 2);
                EXPECT_EQ(Differences(blank.Files(), clean.Files()), "");
                EXPECT_EQ(Differences(blank.Objects(), clean.Objects()), "");
                if (at % 16 == 0 || at == commands) ExpectSigns(blank, family);
            }
        }
    }
}

// A card that does not let a file of the earlier run be deleted: the second run says so, and a third run does
// not make it any better.
TEST_F(InterruptedRunTest, CardThatKeepsTheEarlierRunsFilesStopsTheSecondRun) {
    const Family& family = Families[0];
    const auto& chip = Chip(family);
    BlankCard blank(family.cardClass);
    blank.simulated.AnswerAt(40, 0x6581);
    EXPECT_THROW(family.configure(*blank.card, chip), TerminalException);
    // The second run's first DELETE FILE is EF.SN's, which the card allows; the one after it is the first
    // file of the earlier run, found on a copy of the card.
    BlankCard probe(family.cardClass);
    probe.simulated.Profile() = blank.simulated.Profile();
    probe.simulated.ClearTrace();
    family.configure(*probe.card, chip);
    std::size_t deletes = 0, refusedAt = 0;
    for (std::size_t i = 0; i < probe.simulated.Trace().size() && refusedAt == 0; ++i)
        if (probe.simulated.Trace()[i].command[1] == 0xE4 && ++deletes == 2) refusedAt = i + 1;
    ASSERT_GT(refusedAt, 0u);
    const auto before = blank.Files();
    for (int run = 0; run < 2; ++run) {
        blank.simulated.AnswerAt(refusedAt, 0x6985);
        try {
            family.configure(*blank.card, chip);
            ADD_FAILURE() << "completed";
        } catch (const TerminalException& e) {
            EXPECT_EQ(ClassifyConfigureFailure(e), ConfigureStop::CardKeepsEarlierRun) << e.what();
            EXPECT_EQ(e.GetCode(), -7);
            EXPECT_EQ(e.GetMessage(), "Card refuses to delete file 5032 of an earlier run (6985).");
        }
    }
    EXPECT_EQ(blank.simulated.Profile().appletStatus, 1);
    EXPECT_EQ(Differences(blank.Files(), before), "");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
