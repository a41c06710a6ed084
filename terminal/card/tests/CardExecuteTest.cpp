/*
 * Drives Card against a scripted connection that hands out queued answers in order and records
 * what was sent, so each test queues answers, runs a command and then checks the traffic or the
 * failure. Building a card already consumes an answer for its UID, which is why the queue has to
 * be filled in the order of use. The fixture tests cover chaining, gathering of announced data,
 * retries after a reset, the loss of the secure channel and transactions. The table tests feed
 * failures, PC/SC results and ATRs to the judging functions and check which conclusion a caller
 * may draw.
 */
#include <gtest/gtest.h>

#include "platform/PcscApi.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::Answer;
using Testing::Fail;
using Testing::MarkingChannel;
using Testing::ScriptedConnection;

// A card profile whose channel is the marking test channel; counts how often a channel was opened.
class ChannelCard : public Card {
public:
    // The last argument names the card class. A non-empty name makes the card supported, while the
    // tests pass an empty one to get an unsupported card with the same ATR.
    ChannelCard(std::shared_ptr<ICommandHandler> connection, std::string reader = "Reader 0")
        : Card(std::move(reader), "3B00", std::move(connection), true, "TestCard") {}
    // Ignores the requested type and makes a new MarkingChannel on each call. A setting made on an
    // earlier channel, such as unwrapFailure, is therefore lost once the card authenticates again.
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType) override {
        ++opened;
        channel = std::make_shared<MarkingChannel>();
        return channel;
    }
    // Counts the first opening too: a channel set once and reopened after two resets gives 3.
    int opened = 0;
    // Null until the first opening. It shares ownership with the card, so a test can still read
    // its counters after the card has dropped the channel.
    std::shared_ptr<MarkingChannel> channel;
};

struct CardExecuteTest : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so queued answers and recorded commands don't
    // pass from one test to the next. Loops inside a test share this connection unless they
    // replace it.
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();

    // Call this before queuing the test's own answers, because the constructor takes the first
    // answer in the queue for the UID. Clearing the record afterwards makes sent[0] the first
    // command of the test itself.
    std::shared_ptr<ChannelCard> MakeCard() {
        connection->script.push_back(Answer(0x9000, {0x04, 0xA1, 0xB2}));  // UID
        auto card = std::make_shared<ChannelCard>(connection);
        connection->sent.clear();
        return card;
    }
    // Byte i holds i modulo 256, so the first byte of a chunk tells where it was cut: offset 255
    // gives FF and offset 510 gives FE.
    static ByteVector Bytes(std::size_t n) {
        ByteVector data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
        return data;
    }
};

TEST_F(CardExecuteTest, ConstructorReadsUidOnce) {
    connection->script.push_back(Answer(0x9000, {0x04, 0xA1, 0xB2}));
    Card card("Reader 0", "3BFF", connection, true, "OrvEidCard");
    ASSERT_EQ(connection->sent.size(), 1u);
    const ApduCommand& get = connection->sent[0];
    // FF CA 00 00 00 is the PC/SC pseudo-command that asks the reader for the UID; the zero Le
    // accepts whatever length comes back.
    EXPECT_EQ((ByteVector{get.GetCla(), get.GetIns(), get.GetP1(), get.GetP2(), get.GetLe()}),
              (ByteVector{0xFF, 0xCA, 0x00, 0x00, 0x00}));
    EXPECT_EQ(card.GetUid(), "04A1B2");
    EXPECT_TRUE(card.IsSupported());

    // A card or reader that refuses the UID command must not make construction fail. The status
    // word 6A81 just leaves the UID empty.
    connection->script.push_back(Answer(0x6A81));
    Card plain("Reader 0", "3B00", connection, true, "");
    EXPECT_EQ(plain.GetUid(), "");
    EXPECT_FALSE(plain.IsSupported());
    EXPECT_EQ(plain.ReadSerialNumber(), "");
}

// Plain data is cut at 255 bytes and protected data at 231, which leaves room for what the channel
// adds. So 600 bytes become 255 + 255 + 90 or 231 + 231 + 138. The cases of exactly 255 and 231
// bytes guard the boundary: they must go out as one command, with no empty chunk after it.
TEST_F(CardExecuteTest, ChainsLongDataInChunksOfTheMaximumSize) {
    struct Case {
        bool channel;
        std::size_t length;
        // Sizes before protection, without the marker byte that the test channel puts in front.
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {false, 600, {255, 255, 90}},
        {false, 255, {255}},
        {true, 600, {231, 231, 138}},
        {true, 231, {231}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // A new connection per case starts with an empty queue and record. It has to be in place
        // before MakeCard, which hands the fixture's connection to the card.
        connection = std::make_shared<ScriptedConnection>();
        auto card = MakeCard();
        if (c.channel) card->SetSecureChannel(SecureChannelType::BuiltInKeys);
        // One answer per chunk. Under the channel it needs data, here the marker 0xBB, because a
        // protected command that gets a bare status word can fail with -8, as the 6A88 case
        // further down shows.
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            connection->script.push_back(Answer(0x9000, c.channel ? ByteVector{0xBB} : ByteVector{}));

        ApduResponse response = card->Execute(ApduCommand(0x00, 0xDB, 0x3F, 0xFF, Bytes(c.length), 0x00));
        EXPECT_EQ(response.GetStatusWord(), 0x9000);
        ASSERT_EQ(connection->sent.size(), c.chunks.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const ApduCommand& sent = connection->sent[i];
            const bool last = i + 1 == c.chunks.size();
            // Bit 0x10 says that more chunks follow and 0x0C marks secure messaging. The protected
            // 600 bytes thus travel with 1C, 1C, 0C, and an unchained plain command keeps 00.
            const std::uint8_t cla =
                static_cast<std::uint8_t>((last ? 0x00 : 0x10) | (c.channel ? 0x0C : 0x00));
            EXPECT_EQ(sent.GetCla(), cla);
            const std::size_t marker = c.channel ? 1 : 0;
            ASSERT_EQ(sent.GetData().size(), c.chunks[i] + marker);
            // Checks that no byte is skipped or sent twice at a cut. For 600 protected bytes the
            // chunks start at 0, 231 and 462, so their first bytes are 00, E7 and CE.
            EXPECT_EQ(sent.GetData()[marker], static_cast<std::uint8_t>(offset));
            offset += c.chunks[i];
        }
    }
}

// The 600 bytes would need three commands, but the refusal of the first one ends the chain. The
// failure has code -5 and the status word in hex as its message.
TEST_F(CardExecuteTest, ChunkWithErrorStopsChainingWithItsStatusWord) {
    auto card = MakeCard();
    connection->script.push_back(Answer(0x6A80));
    try {
        card->Execute(ApduCommand(0x00, 0xDB, 0x3F, 0xFF, Bytes(600), 0x00));
        FAIL() << "expected a failure";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -5);
        EXPECT_EQ(e.GetMessage(), "6A80");
    }
    EXPECT_EQ(connection->sent.size(), 1u);
}

// The card's status word travels with the failure as a value, the texts staying as they were: "6A82" is the
// -5's message, and the failure of a bare answer to a protected command keeps its message and no detail.
TEST_F(CardExecuteTest, AFailureCarriesTheCardsStatusWord) {
    using Testing::Raised;
    auto card = MakeCard();
    connection->script.push_back(Answer(0x6A82));
    const TerminalException plain = Raised([&] { card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)); });
    // The text of what() is the message followed by the code, while GetMessage gives the message
    // alone.
    EXPECT_STREQ(plain.what(), "6A82 Error code [-5]");
    EXPECT_EQ(plain.GetStatusWord(), 0x6A82);

    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    connection->script.push_back(Answer(0x6A88));
    const TerminalException bare = Raised([&] { card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)); });
    // Under a channel the code becomes -8 and the text no longer shows what the card said, so the
    // carried status word is the one place where 6A88 survives.
    EXPECT_EQ(bare.GetCode(), -8);
    EXPECT_EQ(bare.GetMessage(),
              "Secure channel unwrap response failed. Response data is empty! Error code [-8]");
    EXPECT_EQ(bare.GetDetail(), "");
    EXPECT_EQ(bare.GetStatusWord(), 0x6A88);

    // A protected answer that carries data but fails its check says nothing of the card's status.
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    // This must come after SetSecureChannel, since opening a channel replaces the MarkingChannel
    // object and a value set on the previous one would not reach the card.
    card->channel->unwrapFailure = -8;
    connection->script.push_back(Answer(0x6A88, {0xBB}));
    // The answer did contain 6A88, but with the check failed it can't be attributed to the card,
    // so the failure must carry no status word at all.
    EXPECT_FALSE(Raised([&] { card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)); }).GetStatusWord());
}

// What callers conclude from a failure, judged from its code and the status word it carries.
TEST(CardFailuresTest, TheStatusWordAndTheCodeDecide) {
    using Kind = CardOutcomeKind;
    // The rows pair failures that look alike. SecureChannelCorrupt with 6A88 or 6982 is an answer
    // of the card, yet with 6F00 or without a status word it may pass. A wrong PIN carries no
    // status word and is still the card's answer, because its code alone decides.
    const struct {
        const char* name;
        TerminalException failure;
        Kind kind;
        // True in the rows for 6A82 and 6A88, whether the command was plain or protected. A
        // refusal such as 6982 says nothing about whether the object exists.
        bool notOnCard;
    } cases[] = {
        {"file not found", TerminalException::CardAnswered(0x6A82), Kind::CardAnswered, true},
        {"reference not found", TerminalException::CardAnswered(0x6A88), Kind::CardAnswered, true},
        // The bare status word of a protected command is the card's answer as much as a plain one.
        {"bare not found to a protected command",
         TerminalException(TerminalError::SecureChannelCorrupt, "m", "", 0x6A88), Kind::CardAnswered, true},
        {"bare refusal to a protected command",
         TerminalException(TerminalError::SecureChannelCorrupt, "m", "", 0x6982), Kind::CardAnswered, false},
        {"bare failure without diagnosis to a protected command",
         TerminalException(TerminalError::SecureChannelCorrupt, "m", "", 0x6F00), Kind::Passing, false},
        {"broken secure channel", TerminalException(TerminalError::SecureChannelCorrupt, ""), Kind::Passing,
         false},
        {"security status", TerminalException::CardAnswered(0x6982), Kind::CardAnswered, false},
        {"execution error", TerminalException::CardAnswered(0x6581), Kind::Passing, false},
        {"no diagnosis", TerminalException::CardAnswered(0x6F00), Kind::Passing, false},
        {"answer cut short", TerminalException(TerminalError::InvalidApduResponse, "Too short."),
         Kind::Passing, false},
        // Only the value counts: a message that reads like a status word is no answer of the card.
        {"text alone", TerminalException(TerminalError::InvalidApduResponse, "6A82"), Kind::Passing, false},
        {"reset", TerminalException(TerminalError::ConnectionReset, "r"), Kind::Passing, false},
        {"removed", TerminalException(TerminalError::CardHasBeenRemoved, "r"), Kind::CardGone, false},
        {"not present", TerminalException(TerminalError::CardNotPresent, "r"), Kind::CardGone, false},
        {"PC/SC failure", TerminalException(TerminalError::InternalError, "e"), Kind::Passing, false},
        {"wrong PIN", TerminalException(TerminalError::PinVerificationFailed, "w", "02"), Kind::CardAnswered,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CardOutcome outcome = JudgeCardFailure(c.failure);
        EXPECT_EQ(outcome.kind, c.kind);
        // The judgement hands the status word on unchanged, including its absence.
        EXPECT_EQ(outcome.statusWord, c.failure.GetStatusWord());
        EXPECT_EQ(outcome.IsNotOnCard(), c.notOnCard);
        EXPECT_EQ(IsNotOnCard(c.failure), c.notOnCard);
        // This function is wider than Kind::Passing: it also holds for CardGone, as in the removed
        // and not present rows. What it rules out is a final answer of the card.
        EXPECT_EQ(IsPassingFailure(c.failure), c.kind != Kind::CardAnswered);
    }
}

TEST(CardFailuresTest, PcscResultsTellTheCardFromTheReader) {
    using Kind = CardOutcomeKind;
    // Results about the service, the reader or the handle count as the reader being gone, and two
    // results say that the card is. Timeouts, sharing conflicts, resets and broken exchanges are
    // left as passing.
    const struct {
        LONG result;
        Kind kind;
    } cases[] = {
        {SCARD_W_REMOVED_CARD, Kind::CardGone},
        {SCARD_E_NO_SMARTCARD, Kind::CardGone},
        {SCARD_E_NO_SERVICE, Kind::ReaderGone},
        {SCARD_E_SERVICE_STOPPED, Kind::ReaderGone},
        {SCARD_E_READER_UNAVAILABLE, Kind::ReaderGone},
        {SCARD_E_UNKNOWN_READER, Kind::ReaderGone},
        {SCARD_E_NO_READERS_AVAILABLE, Kind::ReaderGone},
        {SCARD_E_INVALID_HANDLE, Kind::ReaderGone},
        {SCARD_E_TIMEOUT, Kind::Passing},
        {SCARD_E_SHARING_VIOLATION, Kind::Passing},
        {SCARD_W_RESET_CARD, Kind::Passing},
        {SCARD_E_NOT_TRANSACTED, Kind::Passing},
        // An exchange that broke off, or that the card did not answer: the card left only if the reader says
        // so.
        {SCARD_E_COMM_DATA_LOST, Kind::Passing},
        {SCARD_F_COMM_ERROR, Kind::Passing},
        {SCARD_W_UNRESPONSIVE_CARD, Kind::Passing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(JudgePcscResult(c.result).kind, c.kind);
        // As a 32-bit value, the way some callers keep it.
        EXPECT_EQ(JudgePcscResult(static_cast<std::int32_t>(c.result)).kind, c.kind);
    }
}

// A card of no supported class is unsupported before any command: whatever its failure says, above all the
// removal code its empty action table gives, it is the card's final answer. A card that offers no protocol we
// speak has answered so too.
TEST_F(CardExecuteTest, ACardOfNoSupportedClassAnswersForGood) {
    // One UID answer is queued and the card built first takes it. The second card gets none of its
    // own, and nothing here looks at either UID.
    connection->script.push_back(Answer(0x9000, {0x04, 0xA1, 0xB2}));  // UID
    const Card plain("Reader 0", "3B00", connection, true, "");
    const Card supported("Reader 0", "3B00", connection, true, "TestCard");
    // Its code normally means that the card left, which makes it the hardest case: the same
    // failure has to be read in two ways, depending on the card passed along with it.
    const TerminalException actionNotFound(TerminalError::CardHasBeenRemoved, "Action not found.");
    for (const TerminalException& failure : {actionNotFound, TerminalException::CardAnswered(0x6F00),
                                             TerminalException(TerminalError::InternalError, "e")}) {
        SCOPED_TRACE(failure.what());
        // This overload looks at the card as well as at the failure. For an unsupported card the
        // answer is final whatever the code, whereas the supported card with the same ATR is
        // judged by the failure itself.
        const CardOutcome outcome = JudgeCardFailure(failure, plain);
        EXPECT_TRUE(outcome.IsCardAnswer());
        EXPECT_TRUE(outcome.IsNotSupported());
        EXPECT_FALSE(JudgeCardFailure(failure, supported).IsNotSupported());
    }
    EXPECT_TRUE(JudgeCardFailure(actionNotFound, supported).IsCardGone());
}

// Connecting for T=1 fails with a protocol mismatch both for a card that offers no T=1 (final: not supported)
// and for one that offers it while another program holds it in T=0 (that may pass). The ATR tells them apart.
TEST(CardFailuresTest, AProtocolMismatchIsFinalOnlyForACardThatOffersNoT1) {
    const struct {
        const char* what;
        // After 3B, the high half of T0 and of each TD byte tells which interface bytes follow,
        // and the low half of a TD names a protocol, 15 standing for global bytes. In 3B 9F 96 80
        // 1F C7, T0 announces TA1 96 and TD1 80; TD1 names T=0 and announces TD2 1F, which names
        // 15 and announces TA3 C7. T=1 is not offered.
        std::vector<std::uint8_t> atr;
        // A TA2 byte binds the card to the protocol in its low half, whatever the TD bytes list.
        // In 3B 80 90 00 01, TD2 names T=1 but TA2 is 00, so the result is false; with 01 00 in
        // their place it is true. An ATR that breaks off gives true, so that the mismatch is not
        // taken as final.
        bool offersT1;
    } atrs[] = {
        {"no interface bytes: T=0", {0x3B, 0x02, 0x14, 0x50}, false},
        {"TA1 and T=0, then global bytes", {0x3B, 0x9F, 0x96, 0x80, 0x1F, 0xC7, 0x80, 0x31, 0xE0}, false},
        {"TA1, TC1 and T=1", {0x3B, 0xD5, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3}, true},
        {"contactless: T=0, then T=1", {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00}, true},
        {"T=0, then T=1, but TA2 fixes T=0", {0x3B, 0x80, 0x90, 0x00, 0x01}, false},
        {"TA2 fixes T=1", {0x3B, 0x80, 0x90, 0x01, 0x00}, true},
        // Cut short after T0 announced TD1: nothing is known for certain, so the mismatch may pass.
        {"cut short after T0", {0x3B, 0x80}, true},
    };
    for (const auto& c : atrs) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AtrOffersT1(c.atr), c.offersT1);
        const CardOutcome mismatch = JudgeConnectResult(SCARD_E_PROTO_MISMATCH, c.atr);
        EXPECT_EQ(mismatch.IsNotSupported(), !c.offersT1);
        EXPECT_EQ(mismatch.IsPassing(), c.offersT1);
        // The ATR matters for the protocol mismatch alone. A sharing conflict stays open to a
        // retry even for a card without T=1.
        EXPECT_FALSE(JudgeConnectResult(SCARD_E_SHARING_VIOLATION, c.atr).IsNotSupported());
    }
    // Without the ATR nothing final is known.
    EXPECT_TRUE(JudgeConnectResult(SCARD_E_PROTO_MISMATCH, {}).IsPassing());
    EXPECT_TRUE(JudgeConnectResult(SCARD_W_REMOVED_CARD, {}).IsCardGone());
}

// Status word 6110 says that 16 more bytes wait. The card fetches them with GET RESPONSE, whose Le
// 0x10 comes from the low byte of the status word, and appends them: 100 + 16 = 116 bytes under
// the final 9000.
TEST_F(CardExecuteTest, GetResponseGathersAnnouncedData) {
    auto card = MakeCard();
    connection->script.push_back(Answer(0x6110, Bytes(100)));
    connection->script.push_back(Answer(0x9000, Bytes(16)));
    ApduResponse response = card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
    EXPECT_EQ(response.GetStatusWord(), 0x9000);
    EXPECT_EQ(response.GetData().size(), 116u);
    ASSERT_EQ(connection->sent.size(), 2u);
    const ApduCommand& get = connection->sent[1];
    EXPECT_EQ((ByteVector{get.GetCla(), get.GetIns(), get.GetP1(), get.GetP2(), get.GetLe()}),
              (ByteVector{0x00, 0xC0, 0x00, 0x00, 0x10}));
}

// Without data in the answer, 61xx starts no GET RESPONSE. The base version returns the status
// word as it is, while Card::Execute raises it as a failure because it is not a success. The two
// recorded commands are one for each call.
TEST_F(CardExecuteTest, BareMoreDataStatusIsNotFollowedUp) {
    auto card = MakeCard();
    connection->script.push_back(Answer(0x6110));
    EXPECT_EQ(card->CardBase::Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)).GetStatusWord(), 0x6110);
    connection->script.push_back(Answer(0x6110));
    try {
        card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
        FAIL();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetMessage(), "6110");
    }
    EXPECT_EQ(connection->sent.size(), 2u);
}

TEST_F(CardExecuteTest, EndlessMoreDataAnnouncementFailsInsteadOfLooping) {
    auto card = MakeCard();
    // The first answer needs a data byte, since a bare 61xx would not be followed up and the loop
    // under test would never start. The later answers bring no data and keep announcing more, so
    // the status word alone would never end the gathering.
    connection->script.push_back(Answer(0x6101, {1}));
    for (int i = 0; i < 300; ++i) connection->script.push_back(Answer(0x6100));
    EXPECT_THROW(card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)), TerminalException);
}

TEST_F(CardExecuteTest, ResetIsRetriedWithANewAuthenticationBeforeEachAttempt) {
    // A command that does not depend on the card's current file: a reset makes the master file current.
    const ApduCommand getChallenge(0x00, 0x84, 0x00, 0x00, 0x08);
    auto card = MakeCard();
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    ASSERT_EQ(card->opened, 1);
    // Two resets followed by a success use up the three attempts. Each retry opens a new channel
    // first, because the reset ended the old session: 1 opening by SetSecureChannel + 2 = 3.
    connection->script.push_back(Fail(-10));
    connection->script.push_back(Fail(-10));
    connection->script.push_back(Answer(0x9000, {0xBB, 0x42}));
    ApduResponse response = card->Execute(getChallenge);
    EXPECT_EQ(response.GetData(), (ByteVector{0x42}));
    EXPECT_EQ(card->opened, 3);
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::BuiltInKeys);

    // With three resets no attempt is left and the failure reaches the caller. It keeps code -10
    // and is not turned into -8, although the command was protected.
    for (int i = 0; i < 3; ++i) connection->script.push_back(Fail(-10));
    try {
        card->Execute(getChallenge);
        FAIL();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -10);
    }
}

// A failed exchange leaves the two sides of the channel out of step, so the card goes back to
// plain traffic. A card that left keeps its code -13, while another send failure and a failed
// unwrap are both reported as -8.
TEST_F(CardExecuteTest, ProtectedTrafficFailureDropsTheChannel) {
    struct Case {
        // Zero means that the command is answered, so that the unwrap step is reached.
        int sendFailure;
        int unwrapFailure;
        int code;
        // Compared for equality, so it has to hold the whole message.
        std::string messagePrefix;
    };
    const Case cases[] = {
        {-13, 0, -13, "scripted"},  // a card that left is reported as gone
        {-1, 0, -8, ""},
        {0, -8, -8, "Secure channel unwrap response failed. MAC comparison failed. Error code [-8]"},
    };
    for (const auto& c : cases) {
        auto card = MakeCard();
        card->SetSecureChannel(SecureChannelType::BuiltInKeys);
        card->channel->unwrapFailure = c.unwrapFailure;
        connection->script.push_back(c.sendFailure ? Fail(c.sendFailure) : Answer(0x9000, {0xBB}));
        try {
            card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
            FAIL();
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetMessage(), c.messagePrefix);
        }
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
        // The limit returns from 231 to 255 together with the channel. Were it left behind, later
        // plain commands would be cut for a channel that no longer exists.
        EXPECT_EQ(card->GetMaxDataSize(), 255);
    }
}

TEST_F(CardExecuteTest, FailureWhileCollectingAProtectedAnswerDropsTheChannel) {
    for (const int failure : {-13, -1, -5}) {
        auto card = MakeCard();
        card->SetSecureChannel(SecureChannelType::BuiltInKeys);
        connection->script.push_back(Answer(0x6110, {0xBB, 0x01}));  // more to come
        connection->script.push_back(Fail(failure));                 // ... but GET RESPONSE fails
        try {
            card->Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
            FAIL();
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), failure == -13 ? -13 : -8) << failure;
        }
        // The part received before the failure must not reach the channel: the check covers the
        // whole answer, not its first piece.
        EXPECT_EQ(card->channel->unwraps, 0);
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None) << failure;
        EXPECT_EQ(card->GetMaxDataSize(), 255) << "the next command travels without the stale channel";
    }
}

TEST_F(CardExecuteTest, TransactionStartIsRetriedAfterReset) {
    auto card = MakeCard();
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    // One entry per attempt, with 0 for success. Two resets give three begins, and two new
    // openings after the first make three as well.
    connection->transactionFailures = {-10, -10, 0};
    card->BeginTransaction();
    EXPECT_EQ(connection->begins, 3);
    EXPECT_EQ(card->opened, 3);

    // The code -1 is no reset, so it goes straight to the caller.
    connection->transactionFailures = {-1};
    EXPECT_THROW(card->BeginTransaction(), TerminalException);
}

TEST_F(CardExecuteTest, EndTransactionSwallowsResetAndClearsRecordedType) {
    auto card = MakeCard();
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    // A reset has already ended the transaction on the card's side, so there is nothing left to
    // report. The recorded channel type is cleared, because the session went with it.
    connection->endFailures = {-10};
    EXPECT_NO_THROW(card->EndTransaction());
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    // A removal is not swallowed like the reset.
    connection->endFailures = {-13};
    EXPECT_THROW(card->EndTransaction(), TerminalException);
}

TEST_F(CardExecuteTest, SerialNumberIsReadOnceInsideATransaction) {
    struct SerialCard : Card {
        using Card::Card;
        int reads = 0;
        std::string ReadSerialNumber() override {
            ++reads;
            return "0102";
        }
    };
    connection->script.push_back(Answer(0x9000, {1}));
    SerialCard card("Reader 0", "3B", connection, true, "OrvEidCard");
    // The transaction comes before the read. When it can't start, ReadSerialNumber is not called
    // and nothing is stored, so the next call tries again from the beginning.
    connection->transactionFailures = {-13};
    EXPECT_THROW(card.GetSerialNumber(), TerminalException);
    EXPECT_EQ(card.reads, 0);
    EXPECT_EQ(card.GetSerialNumber(), "0102");
    EXPECT_EQ(card.GetSerialNumber(), "0102");
    EXPECT_EQ(card.reads, 1);
    // The failed attempt and the successful one make two begins; the third call returns the stored
    // value without a transaction. A begin that failed is not matched by an end, hence one end.
    EXPECT_EQ(connection->begins, 2);
    EXPECT_EQ(connection->ends, 1);
}

TEST_F(CardExecuteTest, NonTerminalFailureBecomesInternalError) {
    struct ThrowingConnection : ScriptedConnection {
        ApduResponse Execute(const ApduCommand& command) override {
            // Throws for INS B0 alone, so that the UID command sent by the constructor, INS CA,
            // still takes the scripted path.
            if (command.GetIns() == 0xB0) throw std::runtime_error("boom");
            return ScriptedConnection::Execute(command);
        }
    };
    auto throwing = std::make_shared<ThrowingConnection>();
    Card card("Reader 0", "3B", throwing, true, "");
    try {
        card.Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
        FAIL();
    } catch (const TerminalException& e) {
        // Card::Execute turns a foreign exception into a TerminalException with code -1 and a
        // general text, so "boom" does not show in the message.
        EXPECT_EQ(e.GetCode(), -1);
        EXPECT_EQ(e.GetMessage(), "Execute - Internal error.");
    }
    // The translation belongs to Card's own version. Code that calls the base version directly has
    // to expect other exception types.
    EXPECT_THROW(card.CardBase::Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)), std::runtime_error);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
