// The configuration scripts' frame on a simulated blank applet: file and security-object steps, the applet
// status steps, the card classes' Configure and Personalize, and the helpers for job values.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ScriptFrame.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;

// The commands the card saw, as upper-case hex of their header bytes and data.
std::vector<ByteVector> Commands(const Sim::SimulatedCard& card) {
    // The command bytes are copied, so the returned list stays valid when the trace is cleared or
    // grows afterwards.
    std::vector<ByteVector> commands;
    for (const auto& entry : card.Trace()) commands.emplace_back(entry.command.begin(), entry.command.end());
    return commands;
}

// Looks for a command with this prefix anywhere in the trace, whatever came before or after it.
// The size check keeps std::equal from reading past a command shorter than the prefix. An empty
// prefix would match the first command there is.
bool SawCommandStarting(const Sim::SimulatedCard& card, const ByteVector& head) {
    for (const ByteVector& command : Commands(card))
        if (command.size() >= head.size() && std::equal(head.begin(), head.end(), command.begin()))
            return true;
    return false;
}

TEST(ScriptFrameHelpersTest, RandomStringsUseOnlyTheAlphabet) {
    // Length zero is a valid request and gives an empty string, not an error.
    EXPECT_EQ(GenerateRandomString(0), "");
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Collects the characters over all rounds (50 times 10 draws), because a single string of ten
    // could never show that the whole alphabet is in use.
    std::set<char> seen;
    for (int round = 0; round < 50; ++round) {
        const std::string text = GenerateRandomString(10);
        ASSERT_EQ(text.size(), 10u);
        for (char c : text) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // 500 draws from 62 characters leave almost none unseen; a stuck or narrowed generator shows here.
    EXPECT_GT(seen.size(), 50u);
    // Ten characters from 62 give about 8 * 10^17 strings, so two equal ones in a row point to a
    // generator that repeats itself, not to chance.
    EXPECT_NE(GenerateRandomString(10), GenerateRandomString(10));
}

TEST(ScriptFrameHelpersTest, TypeAttributesReadLikeAtoiInOneByte) {
    struct Case {
        const char* text;
        std::uint8_t type;
    };
    // The number is parsed first and then cut to its low byte: 257 is 0x101 and leaves 1, -1
    // leaves 0xFF. Leading blanks and a sign are accepted, parsing stops at the first other
    // character, and text without leading digits counts as 0. The twenty-digit text must give 255,
    // which is the low byte of a saturated integer maximum and also of the number itself.
    for (const Case& c : {Case{"1", 1}, Case{"257", 1}, Case{" 3x", 3}, Case{"x3", 0}, Case{"", 0},
                          Case{"+2", 2}, Case{"-1", 0xFF}, Case{"99999999999999999999", 255}})
        EXPECT_EQ(ReadTypeAttribute(c.text), c.type) << '"' << c.text << '"';
}

TEST(ScriptFrameHelpersTest, JobValues) {
    Cas::JobDocumentReader reader;
    const JobDocument::Job& job = reader.Read(
        R"(<Job Id="j"><Card Id="a"><ContactChipData><SerialNumber>00</SerialNumber></ContactChipData></Card>)"
        R"(<Card Id="b"/></Job>)");
    ASSERT_NE(job.Card, nullptr);
    ASSERT_EQ(job.Card->size(), 2u);
    // Compares addresses, not contents: the helper must hand out the job's own chip data object,
    // not a copy of it.
    EXPECT_EQ(&RequireChipData(job.Card->at(0)), job.Card->at(0).ContactChipData);
    // Card "b" has no ContactChipData element. The try block replaces EXPECT_THROW because both
    // the code and the text of the exception are checked.
    try {
        RequireChipData(job.Card->at(1));
        ADD_FAILURE() << "a card without chip data accepted";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), "Job card holds no chip data.");
    }

    std::string name = "Ana";
    EXPECT_EQ(JobText(&name), "Ana");
    // An absent value reads the same as an empty one, so callers of JobText need no null check.
    EXPECT_EQ(JobText(nullptr), "");
    EXPECT_EQ(Hex("7BFFFFFFFFA600"), (ByteVector{0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xA6, 0x00}));
}

// The member order matters: the card's initializer takes the ATR and the command handler from the
// simulated card, and the frame refers to the card. Members are built from top to bottom and
// destroyed in reverse, so nothing outlives what it uses.
struct ScriptFrameCardTest : ::testing::Test {
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidBaseCard()};
    OrvEidBaseCard card{"Reader", Sim::ToHex(simulated.Atr()),
                        std::make_shared<Sim::SimulatedCardHandler>(simulated), true, "OrvEidBaseCard"};
    ScriptFrame frame{card};

    // Drops whatever building the card sent, so that a test sees just the commands of its own
    // steps.
    void SetUp() override { simulated.ClearTrace(); }
};

TEST_F(ScriptFrameCardTest, FileStepsBuildAndFillFiles) {
    // The folder has to come first, since the file's path CD00CD09 lies inside CD00. The content
    // is set on the File object before the Personalize step, which brings it to the card.
    auto folder = std::make_shared<File>(&card, "CD00", 0x38, 0, Hex("7AFFFFFFFF00"), 0);
    auto file = std::make_shared<File>(&card, "CD00CD09", 1, 0x48, Hex("7BFFFFFFFF0000"), 16);
    file->SetContent({1, 2, 3, 4});
    frame.Create("Create data folder.", folder);
    frame.Create("Create data file.", file);
    frame.Personalize("Personalize data file.", file);

    // Reads with FromCard alone, so that the comparison is with what the card holds and not with a
    // cached object.
    const auto read = card.GetObject<File>("CD00CD09", CacheFlags::FromCard);
    ASSERT_TRUE(read);
    // Compares the four bytes that were written; the content read back may be longer, but must not
    // be shorter for this range to be valid.
    EXPECT_EQ(ByteVector(read->GetContent().begin(), read->GetContent().begin() + 4),
              (ByteVector{1, 2, 3, 4}));

    frame.DeleteFile("Delete data file.", "CD00CD09");
    // The first delete succeeded, so the same step now meets a missing file. The card's status
    // word becomes the message, under code -5.
    try {
        frame.DeleteFile("Delete data file.", "CD00CD09");
        ADD_FAILURE() << "deleted a missing file";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -5);
        EXPECT_EQ(e.GetMessage(), "6A82");
    }
}

// A file that an earlier run left is deleted and created anew. Only the card's refusal to delete it means the
// card keeps that run's files for good; a card that resets, fails without diagnosis or leaves the reader
// meanwhile is one that a new run can finish, and the failure must say so.
TEST(ScriptFrameEarlierRunTest, OnlyARefusedDeleteKeepsTheEarlierRunsFile) {
    // A card holding the file an earlier run left, and the new run's step that creates it again.
    struct EarlierRun {
        Sim::SimulatedCard simulated{Sim::Profiles::OrvEidBaseCard()};
        OrvEidBaseCard card{"Reader", Sim::ToHex(simulated.Atr()),
                            std::make_shared<Sim::SimulatedCardHandler>(simulated), true, "OrvEidBaseCard"};
        ScriptFrame frame{card};
        // The same File object serves the earlier run and the new one, so the second creation
        // collides on exactly the same path.
        std::shared_ptr<File> file =
            std::make_shared<File>(&card, "CD00CD09", 1, 0x48, Hex("7BFFFFFFFF0000"), 16);
        EarlierRun() {
            frame.Create("Create data folder.",
                         std::make_shared<File>(&card, "CD00", 0x38, 0, Hex("7AFFFFFFFF00"), 0));
            frame.Create("Create data file.", file);
            // Starts the trace anew after the earlier run's commands, so that positions count from
            // the first command of CreateAgain.
            simulated.ClearTrace();
        }
        void CreateAgain() const {
            frame.OnCard([&] { frame.CreateQuietly(file); });
        }
    };
    // Where the DELETE FILE of the earlier file comes: after the CREATE FILE that the card answers 6A89 (and
    // a SELECT of the file).
    std::size_t deleteAt = 0;
    {
        // A run without a fault measures the position; each case below then repeats the same
        // command sequence on a fresh card, where the position holds again.
        EarlierRun probe;
        probe.CreateAgain();
        const auto trace = probe.simulated.Trace();
        // Finds the first command with instruction byte E4 and stores its position counted from 1,
        // so 0 can mean "not found". With CREATE, SELECT, DELETE in the trace, i is 2 and deleteAt
        // becomes 3.
        for (std::size_t i = 0; i < trace.size() && deleteAt == 0; ++i)
            if (trace[i].command[1] == 0xE4) deleteAt = i + 1;
        ASSERT_GT(deleteAt, 1u);
        // The 6A89 answer must lie at or before the delete, which shows that the delete was a
        // reaction to the existing file.
        ASSERT_TRUE(std::any_of(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(deleteAt),
                                [](const Sim::TraceEntry& e) {
                                    return e.response == Sim::Bytes{0x6A, 0x89};
                                }));
    }

    enum class Fault { Refused, NoDiagnosis, Reset, Removed };
    struct Case {
        const char* name;
        Fault fault;
        int code;
        ConfigureStop stop;
    };
    // The four faults hit the same command and differ in the exception code: -7 for the refusal,
    // and -5, -10 and -13 for failures after which a new run can still finish the card.
    for (const Case& c :
         {Case{"refused", Fault::Refused, -7, ConfigureStop::CardKeepsEarlierRun},
          Case{"failure without diagnosis", Fault::NoDiagnosis, -5, ConfigureStop::CardPartlyConfigured},
          Case{"reset", Fault::Reset, -10, ConfigureStop::CardPartlyConfigured},
          Case{"removed", Fault::Removed, -13, ConfigureStop::CardPartlyConfigured}}) {
        SCOPED_TRACE(c.name);
        EarlierRun run;
        // The fault is set before CreateAgain sends anything, and each case sets exactly one.
        if (c.fault == Fault::Refused) run.simulated.AnswerAt(deleteAt, 0x6985);
        if (c.fault == Fault::NoDiagnosis) run.simulated.AnswerAt(deleteAt, 0x6F00);
        if (c.fault == Fault::Reset) run.simulated.ResetAt(deleteAt);
        if (c.fault == Fault::Removed) run.simulated.RemoveAt(deleteAt);
        try {
            run.CreateAgain();
            ADD_FAILURE() << "created over the earlier file";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code) << e.what();
            // The classification gets nothing but the exception, so the exception itself must
            // carry the difference between a refusal and the other failures.
            EXPECT_EQ(ClassifyConfigureFailure(e), c.stop) << e.what();
            if (c.fault == Fault::Refused) {
                EXPECT_EQ(e.GetMessage(), "Card refuses to delete file CD00CD09 of an earlier run (6985).");
            }
        }
    }
}

TEST_F(ScriptFrameCardTest, SdoStepsSendTheHeaderThenTheValue) {
    auto pin = std::make_shared<Pin>(&card, "05", Hex("8E00FF"), 3, 3, 0, 0, 4, 8, 1);
    pin->SetMinLength(4);
    pin->SetMaxLength(8);
    // The random value has eight characters, the maximum length set just above.
    pin->SetValue(StringToBytes(GenerateRandomString(8), Encoding::Raw));
    frame.Create("Create PIN.", pin);
    frame.Personalize("Personalize PIN.", pin);
    // PUT DATA of the header (A0), then of the value (7F41).
    EXPECT_TRUE(SawCommandStarting(simulated, {0x00, 0xDB, 0x3F, 0xFF}));
    const auto commands = Commands(simulated);
    // Guards the index size() - 2 below, which would wrap around on a shorter trace.
    ASSERT_GE(commands.size(), 2u);
    const auto contains = [](const ByteVector& command, const ByteVector& part) {
        return std::search(command.begin(), command.end(), part.begin(), part.end()) != command.end();
    };
    // The last two commands are the header and then the value. The header names the object as BF
    // 81 05, ending in the PIN's own number 05.
    EXPECT_TRUE(contains(commands[commands.size() - 2], {0xBF, 0x81, 0x05}));
    EXPECT_TRUE(contains(commands.back(), {0x7F, 0x41}));
}

TEST_F(ScriptFrameCardTest, StatusStepsSendTheStatus) {
    frame.SetConfigured();
    // The expected command carries one data byte, the status 2.
    EXPECT_TRUE(SawCommandStarting(simulated, {0x80, 0x80, 0x00, 0x00, 0x01, 0x02}));
    try {
        // A status outside the accepted ones fails with -4, the code that RequireChipData also
        // uses for a job card without chip data, and not with the -5 of a failed card command.
        frame.SetAppletStatus(6);
        ADD_FAILURE() << "status 6 accepted";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
    }
}

TEST(CardClassPersonalizationTest, PersonalizeSetsStatusThreeOnEveryIssuedClass) {
    struct Case {
        Sim::CardProfile profile;
        std::function<std::unique_ptr<Card>(std::shared_ptr<ICommandHandler>, const std::string&)> make;
    };
    // Turns a card class into a factory. The class travels as an empty std::type_identity value,
    // from which the generic lambda recovers T, so that five different classes fit into one table
    // of std::function.
    const auto make = [](auto tag) {
        using T = typename decltype(tag)::type;
        return [](std::shared_ptr<ICommandHandler> handler, const std::string& atr) -> std::unique_ptr<Card> {
            return std::make_unique<T>("Reader", atr, std::move(handler), true, std::string(T::ClassName));
        };
    };
    const Case cases[] = {
        {Sim::Profiles::OrvEidCard(), make(std::type_identity<OrvEidCard>{})},
        {Sim::Profiles::OrvEidHealthCard(), make(std::type_identity<OrvEidHealthCard>{})},
        {Sim::Profiles::TovCorporateCard(), make(std::type_identity<TovCorporateCard>{})},
        {Sim::Profiles::PevCorporateCard(), make(std::type_identity<PevCorporateCard>{})},
        {Sim::Profiles::NalCorporateCard(), make(std::type_identity<NalCorporateCard>{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.name);
        Sim::SimulatedCard simulated{c.profile};
        const auto card =
            c.make(std::make_shared<Sim::SimulatedCardHandler>(simulated), Sim::ToHex(simulated.Atr()));
        // Cleared after the card object is built, so that the count below covers Personalize
        // alone.
        simulated.ClearTrace();
        card->Personalize(0, 0);
        const auto commands = Commands(simulated);
        const auto isStatus = [](const ByteVector& command) {
            return command.size() >= 5 && command[1] == 0x80;
        };
        // Exactly one status command is allowed; the assertion also makes it valid to dereference
        // the find_if result below.
        ASSERT_EQ(std::count_if(commands.begin(), commands.end(), isStatus), 1);
        const ByteVector status = *std::find_if(commands.begin(), commands.end(), isStatus);
        EXPECT_EQ(ByteVector(status.begin(), status.begin() + 6),
                  (ByteVector{0x80, 0x80, 0x00, 0x00, 0x01, 0x03}));
    }
}

TEST(CardClassPersonalizationTest, ConfigureRunsTheInstalledScriptOfTheClass) {
    Sim::SimulatedCard simulated{Sim::Profiles::PevCorporateCard()};
    PevCorporateCard card{"Reader", Sim::ToHex(simulated.Atr()),
                          std::make_shared<Sim::SimulatedCardHandler>(simulated), true, "PevCorporateCard"};
    JobDocument::Job_Card_ContactChipData chipData;

    // None installed: refused, nothing sent.
    simulated.ClearTrace();
    try {
        card.Configure(chipData);
        ADD_FAILURE() << "configured without a script";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -2);
    }
    // The missing script is noticed before any command goes out, so the card is left as it was.
    EXPECT_TRUE(simulated.Trace().empty());

    // A Pev card runs the Tov script.
    const JobDocument::Job_Card_ContactChipData* seen = nullptr;
    // Scripts are registered by class name outside the card object. This one captures local
    // variables by reference, so it has to be removed again before the test ends, which also
    // leaves no script behind for other tests.
    SetConfigurationScript(TovCorporateCard::ClassName,
                           [&](Card& target, const JobDocument::Job_Card_ContactChipData& data) {
                               EXPECT_EQ(&target, &card);
                               seen = &data;
                               ScriptFrame(target).SetConfigured();
                           });
    card.Configure(chipData);
    SetConfigurationScript(TovCorporateCard::ClassName, nullptr);
    // The script received the caller's chip data object itself; a null pointer here would mean
    // that it never ran.
    EXPECT_EQ(seen, &chipData);
    EXPECT_TRUE(SawCommandStarting(simulated, {0x80, 0x80, 0x00, 0x00, 0x01, 0x02}));

    // The generic applet and a plain card do nothing.
    Sim::SimulatedCard blank{Sim::Profiles::OrvEidBaseCard()};
    OrvEidBaseCard base{"Reader", Sim::ToHex(blank.Atr()), std::make_shared<Sim::SimulatedCardHandler>(blank),
                        true, "OrvEidBaseCard"};
    blank.ClearTrace();
    // No script is installed for this class either, yet Configure returns quietly instead of
    // throwing -2 as the Pev card did.
    base.Configure(chipData);
    base.Personalize(0, 0);
    EXPECT_TRUE(blank.Trace().empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
