// The host's command execution and secure channel against the simulated card: protected traffic, command
// chaining, long answers fetched with GET RESPONSE, wrapped errors, a forged MAC and resets in the middle of
// a command. Every test runs twice: over the in-process command handler, and over the scripted PC/SC through
// the real PC/SC connection, so the whole host stack down to SCardTransmit is exercised.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/PcscApi.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/EidSecureChannel.h"
#include "terminal/card/tests/SimulatorKeyedCard.h"
#include "terminal/winscard/Card.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::RandomBytes;
using Testing::SimulatorKeyedCard;

constexpr char kReader[] = "Simulated Reader 0";

// The step of 7 is odd, so the pattern runs through 256 different byte values before it repeats:
// byte 36 is 255 and byte 37 wraps to 6. A piece that is lost or shifted by anything but a
// multiple of 256 bytes therefore shows in the content, and the length comparison catches the
// rest.
ByteVector Counting(std::size_t n) {
    ByteVector data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

ByteVector Hex(std::string_view text) { return Sim::FromHex(text).value(); }

enum class Transport { CommandHandler, ScriptedPcsc };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::CommandHandler ? "CommandHandler" : "ScriptedPcsc";
}

using Testing::Raised;

// The simulated card answers PUT DATA (INS DA) by keeping the command, GET DATA (INS CA) with P1 * 256 + P2
// counting bytes, and SELECT (INS A4) with 6A82. Neither read nor write depends on the card's current file,
// so the card model may send them again after a reset.
class SecureMessagingInteropTest : public ::testing::TestWithParam<Transport> {
protected:
    // The card's handlers are registered first, then one of the two transports is built under the
    // same host card class, so a test body never needs to know which one it runs on.
    void SetUp() override {
        simulated.Register(Sim::CommandClass::Interindustry, 0xDA,
                           [this](Sim::SimulatedCard&, const Sim::CommandApdu& command) {
                               // The handler runs once the card has joined the chain and removed
                               // the protection, so this list counts executed commands while the
                               // trace counts exchanges on the wire.
                               received.push_back(command);
                               return Sim::ResponseApdu{{}, 0x9000};
                           });
        simulated.Register(Sim::CommandClass::Interindustry, 0xCA,
                           [](Sim::SimulatedCard&, const Sim::CommandApdu& command) {
                               return Sim::ResponseApdu{
                                   Counting(static_cast<std::size_t>(command.p1 << 8 | command.p2)), 0x9000};
                           });
        simulated.Register(Sim::CommandClass::Interindustry, 0xA4,
                           [](Sim::SimulatedCard&, const Sim::CommandApdu&) {
                               return Sim::ResponseApdu{{}, 0x6A82};
                           });

        std::shared_ptr<ICommandHandler> connection;
        if (GetParam() == Transport::CommandHandler) {
            connection = std::make_shared<Sim::SimulatedCardHandler>(simulated);
        } else {
            pcsc.emplace();
            pcsc->AddReader(kReader);
            // The card has to be in the reader before the connection below is made, because that
            // connection finds it by the reader's name.
            Sim::InsertSimulatedCard(*pcsc, kReader, simulated);
            ASSERT_EQ(Platform::Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                      SCARD_S_SUCCESS);
            connection = std::make_shared<WinSCard::Card>(context, kReader);
        }
        card = std::make_unique<SimulatorKeyedCard>(std::move(connection), simulated);
        ASSERT_EQ(card->GetUid(), Sim::ToHex(simulated.Profile().uid));
        // Whatever the construction and the UID query exchanged is dropped, so the sizes and
        // indexes in the tests count from the test's own first command.
        simulated.ClearTrace();
    }

    // The connection was moved into the card, so destroying the card first lets go of it while its
    // PC/SC context still exists. Only the scripted transport established a context, hence the
    // check on the fake.
    void TearDown() override {
        card.reset();
        if (pcsc) Platform::Pcsc().ReleaseContext(context);
    }

    // The channel is set up at once, not at the next command, and leaves no entry in the trace.
    // The data limit drops from 255 to 231 because the wrapping takes its share of a data field
    // that holds at most 255 bytes.
    void OpenChannel() {
        card->SetSecureChannel(SecureChannelType::BuiltInKeys);
        ASSERT_EQ(card->GetMaxDataSize(), 231);
    }

    // The length travels in P1 and P2, high byte first: 600 is 0x0258, so P1 is 02 and P2 is 58.
    // Lengths above 65535 would be cut by the casts.
    ApduResponse Read(std::size_t length) {
        return card->Execute(ApduCommand(0x00, 0xCA, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF), 0x00));
    }

    static ApduCommand PutData(ByteVector data) {
        return ApduCommand(0x00, 0xDA, 0x01, 0x02, std::move(data), 0x00);
    }

    // Declared before the card, so it is destroyed after it: the keyed card and the in-process
    // handler are both built on this object.
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    // Empty for the in-process transport. When it is engaged, this has to happen before SetUp
    // calls Platform::Pcsc(), since the context is to come from the fake.
    std::optional<Platform::Testing::FakePcsc> pcsc;
    SCARDCONTEXT context = 0;
    std::unique_ptr<SimulatorKeyedCard> card;
    std::vector<Sim::CommandApdu> received;
};

INSTANTIATE_TEST_SUITE_P(Transports, SecureMessagingInteropTest,
                         ::testing::Values(Transport::CommandHandler, Transport::ScriptedPcsc),
                         TransportName);

TEST_P(SecureMessagingInteropTest, ProtectedCommandsAndAnswersRoundTrip) {
    OpenChannel();
    const ByteVector data = Counting(40);
    EXPECT_EQ(card->Execute(PutData(data)).GetStatusWord(), 0x9000);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, data);
    EXPECT_TRUE(received[0].secureMessaging);
    EXPECT_EQ(Read(100).GetData(), Counting(100));
    // With no data there is nothing to encipher, so this answer has no 87 element and starts
    // directly with the protected status 99 02 90 00, which is checked on trace[2] below.
    EXPECT_EQ(Read(0).GetData(), ByteVector{});

    const auto trace = simulated.Trace();
    ASSERT_EQ(trace.size(), 3u);
    for (const auto& entry : trace) {
        EXPECT_EQ(entry.command[0], 0x0C);
        EXPECT_TRUE(entry.unwrapped);
    }
    EXPECT_EQ(trace[1].response[0], 0x87) << "the data travel enciphered";
    EXPECT_EQ(ByteVector(trace[2].response.begin(), trace[2].response.begin() + 4), Hex("99029000"));
    EXPECT_EQ(card->opened, 1);
}

// Each limit is tried at its exact value and one byte above it: 255 and 256 plain, 231 and 232
// protected. The wire is checked piece by piece, and the card's handler must still see one whole
// command.
TEST_P(SecureMessagingInteropTest, LongCommandsAreChainedAtTheMaximumDataSize) {
    struct Case {
        bool secure;
        std::size_t length;
        // The first byte of each command on the wire: 0x10 says that more pieces follow, 0x0C
        // marks protection, and 0x1C is both. The last piece of a chain has no 0x10.
        std::vector<std::uint8_t> wireClasses;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {false, 255, {0x00}, {255}},
        {false, 256, {0x10, 0x00}, {255, 1}},
        {false, 600, {0x10, 0x10, 0x00}, {255, 255, 90}},
        {true, 231, {0x0C}, {231}},
        {true, 232, {0x1C, 0x0C}, {231, 1}},
        {true, 600, {0x1C, 0x1C, 0x0C}, {231, 231, 138}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.secure ? "protected, " : "plain, ") << c.length << " bytes");
        card->SetSecureChannel(c.secure ? SecureChannelType::BuiltInKeys : SecureChannelType::None);
        simulated.ClearTrace();
        received.clear();
        const ByteVector data = Counting(c.length);

        EXPECT_EQ(card->Execute(PutData(data)).GetStatusWord(), 0x9000);

        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data.size(), data.size());
        EXPECT_TRUE(received[0].data == data);
        // Both the chaining and the protection bits are gone by the time the handler runs; whether
        // the command was protected is kept in a flag of its own.
        EXPECT_EQ(received[0].cla, 0x00);
        EXPECT_EQ(received[0].secureMessaging, c.secure);
        const auto trace = simulated.Trace();
        ASSERT_EQ(trace.size(), c.wireClasses.size());
        for (std::size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].command[0], c.wireClasses[i]) << i;
            if (c.secure) {
                // A fatal check, because the next line dereferences the unwrapped command. The
                // piece size has to be read there, as the length byte on the wire counts the
                // wrapped data.
                ASSERT_TRUE(trace[i].unwrapped) << i;
                EXPECT_EQ(trace[i].unwrapped->data.size(), c.pieces[i]) << i;
                // Every piece is answered 9000 under secure messaging: 99 02 90 00 8E 08 MAC 90 00.
                EXPECT_EQ(trace[i].response.size(), 16u) << i;
            } else {
                EXPECT_EQ(trace[i].command[4], c.pieces[i]) << i;
                EXPECT_EQ(trace[i].response, Hex("9000")) << i;
            }
        }
    }
}

TEST_P(SecureMessagingInteropTest, LongAnswersAreFetchedPlainAndUnwrappedWhole) {
    struct Case {
        bool secure;
        std::size_t length;
        std::vector<const char*> getResponses;
    };
    // For 600 protected bytes the padding gives 608, the 87 element 613, and 99 and 8E bring the
    // answer to 627. After the first 256 bytes 371 remain, more than one answer holds, so Le is
    // 00; then 115 remain, which is 0x73. Plain, 600 - 512 leaves 88, or 0x58.
    const Case cases[] = {
        // A 2048-bit signature: 256 bytes wrapped in 87 82 01 09 01 ..., 99 and 8E are 283 bytes.
        {true, 256, {"00C000001B"}},
        {true, 600, {"00C0000000", "00C0000073"}},
        {false, 600, {"00C0000000", "00C0000058"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.secure ? "protected, " : "plain, ") << c.length << " bytes");
        card->SetSecureChannel(c.secure ? SecureChannelType::BuiltInKeys : SecureChannelType::None);
        simulated.ClearTrace();

        EXPECT_EQ(Read(c.length).GetData(), Counting(c.length));

        const auto trace = simulated.Trace();
        ASSERT_EQ(trace.size(), 1 + c.getResponses.size());
        // 256 bytes of answer plus the two status bytes 61 xx. A GET RESPONSE has class 00 even
        // under the channel, since it only carries on an answer that was already wrapped as a
        // whole.
        EXPECT_EQ(trace[0].response.size(), 258u);
        EXPECT_EQ(trace[0].response[256], 0x61);
        for (std::size_t i = 0; i < c.getResponses.size(); ++i)
            EXPECT_EQ(trace[1 + i].command, Hex(c.getResponses[i])) << i;
        EXPECT_EQ(ByteVector(trace.back().response.end() - 2, trace.back().response.end()), Hex("9000"));
    }
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
}

// The card's refusal reaches the caller as code -5 with the status word as its message. Such a
// refusal is properly authenticated, so it is no reason to give up the channel.
TEST_P(SecureMessagingInteropTest, AnErrorStatusComesBackWrappedAndTheChannelStays) {
    OpenChannel();
    const TerminalException e =
        Raised([&] { card->Execute(ApduCommand(0x00, 0xA4, 0x02, 0x0C, Hex("C003"), 0x00)); });
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_EQ(e.GetMessage(), "6A82");
    const auto answer = simulated.Trace().back().response;
    // The status is there twice: inside the protected part as 99 02 6A 82, and again as the plain
    // trailer.
    EXPECT_EQ(ByteVector(answer.begin(), answer.begin() + 4), Hex("99026A82"));
    EXPECT_EQ(ByteVector(answer.end() - 2, answer.end()), Hex("6A82"));

    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::BuiltInKeys);
    // A second protected exchange shows that host and card are still in step after the error;
    // opened staying at 1 shows that this was not reached by opening a new channel.
    EXPECT_EQ(Read(20).GetData(), Counting(20));
    EXPECT_EQ(simulated.Trace().back().command[0], 0x0C);
    EXPECT_EQ(card->opened, 1);
}

// The host neither repeats the command nor opens a new channel by itself: it reports -8 and falls
// back to plain traffic, with the plain limit of 255 bytes. A caller that needs protection has to
// set the channel again.
TEST_P(SecureMessagingInteropTest, AForgedMacDropsTheChannelAndTheNextCommandTravelsPlain) {
    OpenChannel();
    simulated.Security()->CorruptNextMac();
    const TerminalException e = Raised([&] { Read(16); });
    EXPECT_EQ(e.GetCode(), -8);
    EXPECT_EQ(e.GetMessage(),
              "Secure channel unwrap response failed. MAC comparison failed. Error code [-8]");
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    EXPECT_EQ(card->GetMaxDataSize(), 255);

    EXPECT_EQ(Read(16).GetData(), Counting(16));
    EXPECT_EQ(simulated.Trace().back().command, Hex("00CA001000"));
    EXPECT_FALSE(simulated.Security()->HasSession()) << "a plain command ends the card's session";
}

// A reset makes the card forget the pieces of a chained command it had taken: the host re-opens its channel
// and sends the command again from its first piece, so the card never runs a command with part of its data.
TEST_P(SecureMessagingInteropTest, AResetDuringAChainedCommandSendsItAgainWholeOnAFreshChannel) {
    struct Case {
        bool secure;
        // Counted from 1, so it matches trace index i when i + 1 equals it.
        std::size_t resetAt;  // the command of the chain that the card is reset on
        std::vector<std::uint8_t> wireClasses;
    };
    // The wire shows the pieces sent up to and including the reset one, then the full chain again.
    // A reset at 2 gives 1C 1C, followed by 1C 1C 0C, five commands in all.
    const Case cases[] = {
        {true, 1, {0x1C, 0x1C, 0x1C, 0x0C}},
        {true, 2, {0x1C, 0x1C, 0x1C, 0x1C, 0x0C}},
        {true, 3, {0x1C, 0x1C, 0x0C, 0x1C, 0x1C, 0x0C}},
        {false, 3, {0x10, 0x10, 0x00, 0x10, 0x10, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.secure ? "protected, " : "plain, ") << "reset at " << c.resetAt);
        card->SetSecureChannel(c.secure ? SecureChannelType::BuiltInKeys : SecureChannelType::None);
        // Zeroed after the channel was set, so that only the openings caused by the reset are
        // counted.
        card->opened = 0;
        simulated.ClearTrace();
        received.clear();
        simulated.ResetAt(c.resetAt);
        const ByteVector data = Counting(600);

        EXPECT_EQ(card->Execute(PutData(data)).GetStatusWord(), 0x9000);

        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data.size(), data.size());
        EXPECT_TRUE(received[0].data == data);
        EXPECT_EQ(received[0].secureMessaging, c.secure);
        EXPECT_EQ(card->opened, c.secure ? 1 : 0) << "one new channel after the reset";
        const auto trace = simulated.Trace();
        ASSERT_EQ(trace.size(), c.wireClasses.size());
        for (std::size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].command[0], c.wireClasses[i]) << i;
            EXPECT_EQ(trace[i].event == Sim::ExchangeEvent::Reset, i + 1 == c.resetAt) << i;
        }
    }
}

TEST_P(SecureMessagingInteropTest, ResetsOnEveryAttemptEndWithTheResetAndNoPartialCommand) {
    OpenChannel();
    // One command: three attempts, a new channel before the second and the third.
    for (std::size_t n = 1; n <= 3; ++n) simulated.ResetAt(n);
    const TerminalException single = Raised([&] { Read(8); });
    EXPECT_EQ(single.GetCode(), -10);
    // One opening by OpenChannel and one before each of the two repeats. None follows the third
    // reset, which is why the channel is opened again below.
    EXPECT_EQ(card->opened, 3);

    // A chained command interrupted after its first piece in each of three rounds.
    OpenChannel();
    card->opened = 0;
    // Counting starts anew at these calls, not at the start of the trace. Each round sends piece
    // one and is reset on piece two, so the three rounds use commands 1-2, 3-4 and 5-6.
    for (std::size_t n : {2, 4, 6}) simulated.ResetAt(n);
    const TerminalException chained = Raised([&] { card->Execute(PutData(Counting(600))); });
    EXPECT_EQ(chained.GetCode(), -10);
    EXPECT_TRUE(received.empty()) << "the card never ran the command with part of its data";
    // Counted from zero this time: a chain interrupted by a reset gets a new channel after each of
    // the three, the last one included.
    EXPECT_EQ(card->opened, 3);

    // The channel was opened again after the last reset, so it is in step with the card.
    EXPECT_EQ(Read(8).GetData(), Counting(8));
    EXPECT_EQ(simulated.Trace().back().command[0], 0x0C);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
