// The PC/SC reader against the scripted PC/SC: presence tracking, the insertion and removal signals, the card
// connection and the card profile built through the installed factory.
#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/FakePcsc.h"
#include "terminal/card/Card.h"
#include "terminal/winscard/Card.h"
#include "terminal/winscard/CardReader.h"
#include "terminal/winscard/tests/SignalRecorder.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

using Platform::Pcsc;
using Platform::Testing::FakeCard;
using Platform::Testing::FakePcsc;
using Platform::Testing::PcscFunction;
using Platform::Testing::ScriptedResult;
using Testing::Raised;
using Testing::SignalRecorder;
using Testing::WaitForRefreshPasses;

// Checks how CardReader turns PC/SC status looks into presence, signals, a connection and a
// profile. The fixture establishes a context on the fake PC/SC and installs a recording profile
// factory, and MakeReader connects the signal recorders after the reader has taken its first look.
// Tests insert or remove the fake card, or script the result of a single call, and then query the
// reader, which looks again before it answers unless it is monitored. The installed factory is
// shared by the whole process, so the fixture puts the previous one back.
constexpr char kReader[] = "Reader 0";
// The connection reports these four ATR bytes as upper-case hex without separators, the "3B8A8001"
// that the tests expect.
const FakeCard kCard{.atr = {0x3B, 0x8A, 0x80, 0x01}};

// Stands in for the card model: builds a plain profile and remembers what it was given.
struct FakeProfileFactory {
    struct Request {
        std::string readerName;
        std::string atr;
        // This reference keeps the connection open for as long as the request is recorded, which
        // matters to tests that count open handles.
        std::shared_ptr<ICommandHandler> connection;
        bool cachingEnabled;
    };
    std::vector<Request> requests;
    bool fail = false;

    // The function refers to this object, so it must not stay installed after the object is gone.
    CardProfileFactory Function() {
        return [this](const std::string& readerName, const std::string& atr,
                      const std::shared_ptr<ICommandHandler>& connection, bool cachingEnabled) {
            // Recorded before the failure check, so a call that throws leaves its request, and
            // with it the connection, in the list.
            requests.push_back({readerName, atr, connection, cachingEnabled});
            if (fail) throw TerminalException(TerminalError::InternalError, "factory failed");
            return std::make_shared<Terminal::Card>(readerName, atr, connection, cachingEnabled, "");
        };
    }
};

class CardReaderTest : public ::testing::Test {
protected:
    CardReaderTest() {
        pcsc.AddReader(kReader);
        Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        previousFactory = CardReader::SetCardProfileFactory(factory.Function());
    }
    // A destructor's body runs before the members are destroyed, so the function pointing into the
    // factory member is uninstalled while that member still exists.
    ~CardReaderTest() override { CardReader::SetCardProfileFactory(previousFactory); }

    // The reader has taken its first look before the slots are connected, so a card already
    // present then is not recorded as an insertion.
    std::unique_ptr<CardReader> MakeReader(bool monitored = false, bool caching = true) {
        auto reader = std::make_unique<CardReader>(&context, kReader, caching, monitored);
        reader->ConnectCardInserted(inserted.Slot());
        reader->ConnectCardRemoved(removed.Slot());
        return reader;
    }

    FakePcsc pcsc;
    SCARDCONTEXT context = 0;
    FakeProfileFactory factory;
    CardProfileFactory previousFactory;
    SignalRecorder inserted;
    SignalRecorder removed;
};

TEST_F(CardReaderTest, AReaderCreatedWithACardStartsPresentAndTellsNoSlot) {
    pcsc.InsertCard(kReader, kCard);
    auto reader = MakeReader();
    EXPECT_EQ(reader->GetName(), kReader);
    EXPECT_TRUE(reader->IsCardPresent());
    EXPECT_EQ(inserted.Count(), 0u);
    EXPECT_EQ(removed.Count(), 0u);
}

TEST_F(CardReaderTest, AnUnmonitoredReaderLooksOnceBeforeEachAnswerAndSignalsEachChangeOnce) {
    auto reader = MakeReader();
    // Drops the look made by the constructor, so that the count below belongs to the query alone.
    pcsc.ClearCalls();
    EXPECT_FALSE(reader->IsCardPresent());
    const auto looks = pcsc.Calls(PcscFunction::GetStatusChange);
    ASSERT_EQ(looks.size(), 1u);
    // A timeout of zero makes PC/SC report the current state at once instead of waiting for a
    // change.
    EXPECT_EQ(looks[0].timeout, 0u);

    pcsc.InsertCard(kReader, kCard);
    EXPECT_TRUE(reader->IsCardPresent());
    // The second query finds the same state and must not signal again; the name lists at the end
    // would show a duplicate.
    EXPECT_TRUE(reader->IsCardPresent());
    pcsc.RemoveCard(kReader);
    EXPECT_FALSE(reader->IsCardPresent());
    EXPECT_FALSE(reader->IsCardPresent());

    EXPECT_EQ(inserted.Names(), std::vector<std::string>{kReader});
    EXPECT_EQ(removed.Names(), std::vector<std::string>{kReader});
}

TEST_F(CardReaderTest, StateWordsChangePresenceOnlyThroughThePresentBitAndMute) {
    constexpr DWORD kCounter = 0x00030000;  // an event counter in the high word
    struct Case {
        const char* what;
        bool startPresent;
        DWORD state;
        bool present;
        std::size_t insertions;
        std::size_t removals;
    };
    // Presence follows single bits, not the whole word: with the counter a present card reads
    // 0x00030020 instead of 0x20, and that is no change. Mute depends on the state before: in an
    // empty reader a mute card stays absent and gives one removal signal, while a card already
    // present stays present without a signal.
    const Case cases[] = {
        {"card arrives", false, SCARD_STATE_PRESENT, true, 1, 0},
        {"card leaves", true, SCARD_STATE_EMPTY, false, 0, 1},
        {"only in use", true, SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true, 0, 0},
        {"only the counter", true, SCARD_STATE_PRESENT | kCounter, true, 0, 0},
        {"still empty", false, SCARD_STATE_EMPTY | kCounter, false, 0, 0},
        {"mute card in an empty reader", false, SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false, 0, 1},
        {"present card turns mute", true, SCARD_STATE_PRESENT | SCARD_STATE_MUTE, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = MakeReader();  // an empty reader
        if (c.startPresent) {
            // Brings the reader to the present state through a scripted word; no card is put into
            // the fake, so each round's new reader starts empty.
            pcsc.Script(PcscFunction::GetStatusChange, {.state = SCARD_STATE_PRESENT});
            ASSERT_TRUE(reader->IsCardPresent());
        }
        // Forgets the insertion that the preparation above may have caused.
        inserted.Clear();
        removed.Clear();
        pcsc.Script(PcscFunction::GetStatusChange, {.state = c.state});
        EXPECT_EQ(reader->IsCardPresent(), c.present);
        EXPECT_EQ(inserted.Count(), c.insertions);
        EXPECT_EQ(removed.Count(), c.removals);
    }
}

TEST_F(CardReaderTest, GivesTheSameProfileUntilTheCardLeavesThenBuildsNewOnes) {
    pcsc.InsertCard(kReader, kCard);
    // Caching is turned off here, against MakeReader's default, so that the check on the request
    // shows the flag being passed through.
    auto reader = MakeReader(false, /*caching=*/false);
    auto profile = reader->GetCard();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(reader->GetCard(), profile);
    auto connection = reader->GetConnection();
    EXPECT_EQ(connection->GetAtr(), "3B8A8001");

    ASSERT_EQ(factory.requests.size(), 1u);
    EXPECT_EQ(factory.requests[0].readerName, kReader);
    EXPECT_EQ(factory.requests[0].atr, "3B8A8001");
    // The profile must talk over the very connection that GetConnection returns, not over a second
    // one to the same card.
    EXPECT_EQ(factory.requests[0].connection, connection);
    EXPECT_FALSE(factory.requests[0].cachingEnabled);
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 1u);

    pcsc.RemoveCard(kReader);
    // This look between removal and insertion lets the reader see the card gone and drop its
    // connection and profile.
    EXPECT_FALSE(reader->IsCardPresent());
    EXPECT_EQ(removed.Count(), 1u);
    pcsc.InsertCard(kReader, kCard);
    auto next = reader->GetCard();
    // The old profile is still held here, so the new one cannot reuse its address and unequal
    // pointers do mean a new object.
    EXPECT_NE(next, profile);
    EXPECT_NE(reader->GetConnection(), connection);
    EXPECT_EQ(factory.requests.size(), 2u);
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 2u);
}

TEST_F(CardReaderTest, GetCardFailures) {
    auto reader = MakeReader();
    auto absent = Raised([&] { reader->GetCard(); });
    EXPECT_EQ(absent.GetCode(), -13);
    EXPECT_EQ(absent.GetMessage(), "Card is not present.");
    EXPECT_EQ(absent.GetDetail(), "");
    EXPECT_EQ(Raised([&] { reader->GetConnection(); }).GetCode(), -13);

    pcsc.InsertCard(kReader, kCard);
    const CardProfileFactory installed = CardReader::SetCardProfileFactory(nullptr);
    EXPECT_EQ(Raised([&] { reader->GetCard(); }).GetCode(), -2);
    // A missing factory is reported before any connection is opened, so the card is not touched
    // for a profile that could not be built.
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 0u);
    CardReader::SetCardProfileFactory(installed);

    // A failing factory leaves no profile and no connection behind; the next call starts afresh.
    factory.fail = true;
    EXPECT_EQ(Raised([&] { reader->GetCard(); }).GetMessage(), "factory failed");
    factory.requests.clear();  // the factory's record held the connection too
    EXPECT_EQ(pcsc.OpenHandleCount(), 0u);
    factory.fail = false;
    EXPECT_NE(reader->GetCard(), nullptr);
    // One connect belongs to the failed attempt and one to the retry: the connection of the failed
    // attempt was not kept.
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 2u);

    // The connection itself can fail: the card left between the look and the connect.
    reader = MakeReader();
    pcsc.Script(PcscFunction::Connect, {.result = SCARD_E_NO_SMARTCARD});
    EXPECT_EQ(Raised([&] { reader->GetConnection(); }).GetCode(), -13);
    // The scripted failure served one connect and the card is still in, so the same reader
    // succeeds on the next call.
    EXPECT_NE(reader->GetConnection(), nullptr);
}

// A reader gone (also one the service no longer knows, or a context it no longer knows) leaves the state as
// it was; a card gone empties the reader; anything else raises.
TEST_F(CardReaderTest, StatusResultsThatLeaveTheStateOrRaise) {
    pcsc.InsertCard(kReader, kCard);
    for (LONG result : {SCARD_E_NO_READERS_AVAILABLE, SCARD_E_READER_UNAVAILABLE, SCARD_E_SERVICE_STOPPED,
                        SCARD_E_NO_SERVICE, SCARD_E_UNKNOWN_READER, SCARD_E_INVALID_HANDLE}) {
        SCOPED_TRACE(result);
        auto reader = MakeReader();
        pcsc.Script(PcscFunction::GetStatusChange, {.result = result});
        // The look failed, so the answer is the presence known from the constructor's look.
        EXPECT_TRUE(reader->IsCardPresent());
        EXPECT_EQ(removed.Count(), 0u);
    }

    for (LONG result : {SCARD_W_REMOVED_CARD, SCARD_E_NO_SMARTCARD}) {
        SCOPED_TRACE(result);
        removed.Clear();
        // The fake still holds the card and the error was scripted for one look, so each new
        // reader starts present and has something to lose.
        auto reader = MakeReader();
        pcsc.Script(PcscFunction::GetStatusChange, {.result = result});
        EXPECT_FALSE(reader->IsCardPresent());
        EXPECT_EQ(removed.Count(), 1u);
    }

    auto reader = MakeReader();

    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_F_INTERNAL_ERROR});
    auto raised = Raised([&] { reader->RefreshStatus(); });
    EXPECT_EQ(raised.GetCode(), -1);
    EXPECT_EQ(raised.GetMessage(), "Unable to refresh card status. Error -2146435071.");
    // The failed refresh left the presence as it was, and the next look works normally.
    EXPECT_TRUE(reader->IsCardPresent());
}

TEST_F(CardReaderTest, WithAConnectionOpenTheConnectionAnswersForThePresence) {
    pcsc.InsertCard(kReader, kCard);
    auto reader = MakeReader();
    auto connection = reader->GetConnection();
    pcsc.ClearCalls();
    EXPECT_TRUE(reader->IsCardPresent());
    // One look at the reader, without waiting; never the handle's status, which waits for another program's
    // transaction to end.
    const auto looks = pcsc.Calls(PcscFunction::GetStatusChange);
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].timeout, 0u);
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), 0u);

    // A card swapped between two looks is a removal and an insertion, both seen by the next look: the reader
    // drops the old connection and profile, and the new card is present at once.
    const auto profile = reader->GetCard();
    pcsc.RemoveCard(kReader);
    // No look happens between the two steps, so the reader goes from present to present; the
    // single query below must still report both the removal and the insertion.
    pcsc.InsertCard(kReader, kCard);
    EXPECT_TRUE(reader->IsCardPresent());
    EXPECT_EQ(removed.Count(), 1u);
    EXPECT_EQ(inserted.Count(), 1u);
    EXPECT_NE(reader->GetConnection(), connection);
    EXPECT_NE(reader->GetCard(), profile);

    // A card that left without another in its place is only a removal.
    pcsc.RemoveCard(kReader);
    EXPECT_FALSE(reader->IsCardPresent());
    // The counts run on from the swap: one removal from there and one from here, with no further
    // insertion.
    EXPECT_EQ(removed.Count(), 2u);
    EXPECT_EQ(inserted.Count(), 1u);
}

TEST_F(CardReaderTest, SlotsMayCallBackIntoTheReaderAndEvenLetItGo) {
    auto reader = MakeReader();
    std::shared_ptr<WinSCard::Card> fromSlot;
    // Signals are emitted under the reader lock, so this call enters the reader again on the
    // thread that already holds it. It must neither block nor miss the new card.
    reader->ConnectCardInserted([&](const std::string&) { fromSlot = reader->GetConnection(); });
    reader->ConnectCardRemoved([&](const std::string&) { reader.reset(); });

    pcsc.InsertCard(kReader, kCard);
    EXPECT_TRUE(reader->IsCardPresent());
    ASSERT_NE(fromSlot, nullptr);
    EXPECT_EQ(fromSlot->GetAtr(), "3B8A8001");

    pcsc.RemoveCard(kReader);
    // Gives up the test's own reference, so that the handle count at the end depends on what the
    // reader itself lets go.
    fromSlot.reset();
    // The query must still finish and return its answer although the CardReader it was called on
    // is destroyed before it returns.
    EXPECT_FALSE(reader->IsCardPresent());  // the slot destroys the reader inside this call
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(pcsc.OpenHandleCount(), 0u);
}

TEST_F(CardReaderTest, AMonitoredReaderFollowsTheCardOnTheTimerThreadUntilItIsDestroyed) {
    auto reader = MakeReader(/*monitored=*/true);
    EXPECT_TRUE(RefreshTimer::Instance().IsRunning());
    EXPECT_EQ(RefreshTimer::Instance().GetInterval(), 350);

    pcsc.InsertCard(kReader, kCard);
    // The card may be taken out only after the insertion was seen; otherwise it could come and go
    // between two polls 350 ms apart.
    ASSERT_TRUE(inserted.WaitForCount(1));
    EXPECT_NE(inserted.Threads()[0], std::this_thread::get_id());
    pcsc.RemoveCard(kReader);
    ASSERT_TRUE(removed.WaitForCount(1));

    reader.reset();
    // The destructor waits for a refresh still running on the timer thread, so this count can no
    // longer grow on behalf of the destroyed reader.
    const std::size_t looks = pcsc.CallCount(PcscFunction::GetStatusChange);
    ASSERT_TRUE(WaitForRefreshPasses(2));
    EXPECT_EQ(pcsc.CallCount(PcscFunction::GetStatusChange), looks);
    EXPECT_EQ(inserted.Count(), 1u);
    EXPECT_EQ(removed.Count(), 1u);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal::WinSCard
