// Device authentication of the card classes against the simulated card, and the host's checks of what the
// card answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/EidSecureChannel.h"
#include "terminal/card/MutualAuthentication.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "terminal/card/tests/SerialNumberedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/cardsim/TestKeys.h"
#include "testing/cardsim/sm/CardCrypto.h"
#include "testing/support/Raised.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::SerialNumberedCard;
using Testing::TestKeyFile;

constexpr char kReader[] = "Simulated Reader 0";

using Testing::Raised;

// Returns the commands as the card received them, in order and as hex, so a test can compare whole
// commands with literals and count the exchanges.
std::vector<std::string> WireTrace(const Sim::SimulatedCard& card) {
    std::vector<std::string> commands;
    for (const auto& entry : card.Trace()) commands.push_back(Sim::ToHex(entry.command));
    return commands;
}

// Before each MUTUAL AUTHENTICATE, tells the card to send a wrong MAC with its answer.
class MacForgingConnection : public Sim::SimulatedCardHandler {
public:
    explicit MacForgingConnection(Sim::SimulatedCard& card) : SimulatedCardHandler(card), card_(card) {}
    // The corruption is armed again for each INS 82, just before the command is passed on. A retry
    // therefore meets a wrong MAC as well, which the test of both attempts depends on.
    ApduResponse Execute(const ApduCommand& command) override {
        if (command.GetIns() == 0x82) card_.Security()->CorruptNextMac();
        return SimulatedCardHandler::Execute(command);
    }

private:
    Sim::SimulatedCard& card_;
};

// The card-management service's side of type 5, computed with the service's test pair.
class FakeService : public ISecureChannelService {
public:
    // The buffer is both input and output: it arrives with the 64 bytes to encipher and leaves as
    // cryptogram plus MAC, 64 + 8 = 72 bytes. The MAC is computed over the cryptogram, not over
    // the plain data, so the encryption has to come first.
    void MutualAuthenticate(ByteVector& buffer) override {
        inputs.push_back(buffer);
        // An override replaces the answer after the input has been recorded, and adds nothing to
        // tokens. The two vectors can therefore differ in length once it is set.
        if (tokenOverride) {
            buffer = *tokenOverride;
            return;
        }
        ByteVector token = Sim::Sm::CardCrypto::TripleDesCbcEncrypt(keys.ke, buffer);
        const auto mac = Sim::Sm::CardCrypto::RetailMac(keys.km, token);
        token.insert(token.end(), mac.begin(), mac.end());
        tokens.push_back(token);
        buffer = token;
    }
    // Deciphers the card's answer in place, with the same encryption key that MutualAuthenticate
    // used; the caller finds the plain data in the buffer it passed.
    void VerifyMutualAuthenticate(ByteVector& buffer) override {
        buffer = Sim::Sm::CardCrypto::TripleDesCbcDecrypt(keys.ke, buffer);
    }

    // Has to be the pair the simulated card holds for card management; with another pair the card
    // could not verify the token.
    Sim::Sm::DeviceKeyPair keys = Sim::TestKeys::Pair("DevAdmin/CardManagement");
    std::vector<ByteVector> inputs, tokens;
    std::optional<ByteVector> tokenOverride;
};

class ServiceCard : public SerialNumberedCard<OrvEidCard> {
public:
    using SerialNumberedCard::SerialNumberedCard;
    // Shared, because the card receives its service as a unique_ptr while the test still needs to
    // read the recorded inputs and tokens and to set the override afterwards.
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    CasServiceSection asked{};

protected:
    // Hands out a new forwarder on each call, all of them leading to the one FakeService. The
    // recordings so survive when the card drops its service object, and the section asked for is
    // kept for the test to check.
    std::unique_ptr<ISecureChannelService> CreateSecureChannelService(CasServiceSection section) override {
        asked = section;
        struct Forward : ISecureChannelService {
            std::shared_ptr<FakeService> target;
            void MutualAuthenticate(ByteVector& b) override { target->MutualAuthenticate(b); }
            void VerifyMutualAuthenticate(ByteVector& b) override { target->VerifyMutualAuthenticate(b); }
        };
        auto forward = std::make_unique<Forward>();
        forward->target = service;
        return forward;
    }
};

struct MutualAuthenticationTest : ::testing::Test {
    // Builds a card of class T over the simulated card, or over a connection the test supplies.
    // ATR and serial number are read from the simulated card at this moment, so a test that
    // changes the profile must do it before calling this.
    template <typename T = SerialNumberedCard<OrvEidCard>>
    std::unique_ptr<T> MakeCard(std::shared_ptr<ICommandHandler> connection = nullptr) {
        if (!connection) connection = std::make_shared<Sim::SimulatedCardHandler>(simulated);
        auto card = std::make_unique<T>(kReader, Sim::ToHex(simulated.Atr()), std::move(connection),
                                        simulated.Profile().serialNumber);
        // Discards whatever was exchanged during construction, so the traces and counts in the
        // tests start with the first command of the operation under test.
        simulated.ClearTrace();
        return card;
    }

    // Lives in the fixture, because the connections work on this object by reference; the cards
    // are locals of the tests and are gone before it is.
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
};

// Checks the three commands of the handshake and then one command through the open channel. Each
// built-in keys test that gets as far as the card holds a TestKeyFile for its whole duration.
TEST_F(MutualAuthenticationTest, BuiltInKeysOpenAChannelThatProtectsLaterCommands) {
    TestKeyFile keys;
    auto card = MakeCard();
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);

    const auto wire = WireTrace(simulated);
    ASSERT_EQ(wire.size(), 3u);
    // Six data bytes, 80 01 8C and 83 01 0C. The last one is what tells the key sets apart on the
    // wire: the channel with the service's keys sends 0A in its place.
    EXPECT_EQ(wire[0], "0022C1A40680018C83010C00");
    EXPECT_EQ(wire[1], "0084000008");
    // Five header bytes, 72 bytes of token and one byte of expected length, times two hex digits:
    // 156 characters. Both lengths are 48, which is 72. The token holds fresh random data, so its
    // content cannot be compared with a literal.
    EXPECT_EQ(wire[2].size(), (5 + 72 + 1) * 2u);
    EXPECT_EQ(wire[2].substr(0, 10), "0082000048");
    EXPECT_EQ(wire[2].substr(wire[2].size() - 2), "48");
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::BuiltInKeys);
    // Without a channel the limit is 255, as the wrong-MAC test shows; a protected command needs
    // part of that room for its wrapping.
    EXPECT_EQ(card->GetMaxDataSize(), 231);

    simulated.ClearTrace();
    EXPECT_EQ(GetAppletStatus(*card), 4);
    const auto trace = simulated.Trace();
    ASSERT_EQ(trace.size(), 1u);
    // The bits 0C in the class byte mark secure messaging, so the command went out wrapped. The
    // flag checked next tells that the card could also unwrap it, which takes matching session
    // keys on both sides.
    EXPECT_EQ(trace[0].command[0], 0x8C);
    EXPECT_TRUE(trace[0].unwrapped) << "the card accepted the protected command";
}

// Runs the handshake for several card classes against the profile each belongs to, and once with
// the eID class on a health card, where the keys do not match and the handshake has to fail.
TEST_F(MutualAuthenticationTest, EachCardClassUsesItsOwnKeySet) {
    TestKeyFile keys;
    using Factory = std::function<std::unique_ptr<Card>(MutualAuthenticationTest&)>;
    struct Case {
        const char* what;
        Sim::CardProfile profile;
        // Returns the base class, so that factories for different card classes fit in one table.
        // The fixture is passed in because MakeCard is its member.
        Factory make;
        bool opens;
    };
    const Case cases[] = {
        {"health card", Sim::Profiles::OrvEidHealthCard(),
         [](auto& t) { return t.template MakeCard<SerialNumberedCard<OrvEidHealthCard>>(); }, true},
        {"Nal card", Sim::Profiles::NalCorporateCard(),
         [](auto& t) { return t.template MakeCard<SerialNumberedCard<NalCorporateCard>>(); }, true},
        {"Tov card", Sim::Profiles::TovCorporateCard(),
         [](auto& t) { return t.template MakeCard<SerialNumberedCard<TovCorporateCard>>(); }, true},
        {"Pev card with Tov's keys", Sim::Profiles::PevCorporateCard(),
         [](auto& t) { return t.template MakeCard<SerialNumberedCard<PevCorporateCard>>(); }, true},
        {"eID class on a health card", Sim::Profiles::OrvEidHealthCard(),
         [](auto& t) { return t.template MakeCard<SerialNumberedCard<OrvEidCard>>(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Profile and device keys are both replaced before the card is made: MakeCard takes ATR
        // and serial number from the profile, and the keys decide whether the card accepts the
        // token.
        simulated.Profile() = c.profile;
        simulated.EnableSecureMessaging(c.profile.deviceKeys);
        auto card = c.make(*this);
        if (c.opens) {
            card->SetSecureChannel(SecureChannelType::BuiltInKeys);
            EXPECT_EQ(card->GetMaxDataSize(), 231);
            EXPECT_EQ(GetAppletStatus(*card), 4);
        } else {
            EXPECT_EQ(Raised([&] { card->SetSecureChannel(SecureChannelType::BuiltInKeys); }).GetCode(), -8);
            EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
        }
    }
}

// SetSecureChannel tries the handshake twice before giving up. Each attempt takes three commands,
// key selection, challenge and authentication, hence six in the trace. Afterwards the card must be
// as it was without a channel, with the full 255 bytes of data.
TEST_F(MutualAuthenticationTest, WrongCardMacFailsBothAttempts) {
    TestKeyFile keys;
    auto card = MakeCard(std::make_shared<MacForgingConnection>(simulated));
    const TerminalException e = Raised([&] { card->SetSecureChannel(SecureChannelType::BuiltInKeys); });
    EXPECT_EQ(e.GetCode(), -8);
    EXPECT_EQ(e.GetMessage(), "Wrong MAC. Error code [-8]");
    EXPECT_EQ(WireTrace(simulated).size(), 6u) << "two complete attempts";
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    EXPECT_EQ(card->GetMaxDataSize(), 255);
}

TEST_F(MutualAuthenticationTest, UnsupportedTypeIsRefusedWithoutCardTraffic) {
    TestKeyFile keys;
    auto card = MakeCard();
    // The value 2 is cast because the test needs a type that is not supported. SetSecureChannel
    // reports -8 and keeps the code of the cause, here -7, in the message text.
    const TerminalException e = Raised([&] { card->SetSecureChannel(static_cast<SecureChannelType>(2)); });
    EXPECT_EQ(e.GetCode(), -8);
    EXPECT_EQ(e.GetMessage(), "Secure channel type not supported. Error code [-7]");
    EXPECT_TRUE(simulated.Trace().empty());
}

TEST_F(MutualAuthenticationTest, WithoutAKeyFileNothingIsSentAndTheSettingIsNamed) {
    ::unsetenv(DeviceKeyFileEnvironmentVariable);
    auto card = MakeCard();
    // OpenSecureChannel passes the cause on with its own code -11, whereas SetSecureChannel below
    // turns it into -8 and appends "Error code [-11]". Callers that need the code itself must know
    // which of the two they use.
    const TerminalException open = Raised([&] { card->OpenSecureChannel(SecureChannelType::BuiltInKeys); });
    EXPECT_EQ(open.GetCode(), -11);
    EXPECT_NE(open.GetMessage().find("ORV_DEVICE_KEY_FILE"), std::string::npos) << open.GetMessage();
    EXPECT_NE(open.GetMessage().find("DeviceKeyFile in section [SecureChannel]"), std::string::npos);

    const TerminalException set = Raised([&] { card->SetSecureChannel(SecureChannelType::BuiltInKeys); });
    EXPECT_EQ(set.GetCode(), -8);
    EXPECT_NE(set.GetMessage().find("Error code [-11]"), std::string::npos) << set.GetMessage();
    EXPECT_TRUE(simulated.Trace().empty());
}

// A card class that does not override CreateSecureChannelService has no service to ask. The
// refusal must come before the first command, so that no half-finished handshake is left on the
// card.
TEST_F(MutualAuthenticationTest, ServiceTypeNeedsTheServiceClient) {
    auto card = MakeCard();
    const TerminalException e = Raised([&] { card->OpenSecureChannel(SecureChannelType::ServiceKeys); });
    EXPECT_EQ(e.GetCode(), -2);
    EXPECT_EQ(e.GetMessage(), "Card-management service client not available.");
    EXPECT_TRUE(simulated.Trace().empty());
}

TEST_F(MutualAuthenticationTest, ServiceKeysChannelUsesTheServiceCryptograms) {
    auto card = MakeCard<ServiceCard>();
    card->SetSecureChannel(SecureChannelType::ServiceKeys);

    EXPECT_EQ(card->asked, CasServiceSection::CasService);
    const auto wire = WireTrace(simulated);
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[0], "0022C1A40680018C83010A00");
    ASSERT_EQ(card->service->tokens.size(), 1u);
    // The token must reach the card exactly as the service returned it, between the fixed header
    // and the expected length 48.
    EXPECT_EQ(wire[2], "0082000048" + Sim::ToHex(card->service->tokens[0]) + "48");
    // The service got RND.IFD || SN.IFD || RND.ICC || SN.ICC || K.IFD.
    const ByteVector& input = card->service->inputs[0];
    // The three parts before SN.ICC have 8 bytes each, so it starts at offset 24 and ends at 32;
    // K.IFD fills the remaining 32 bytes up to 64. The card's part is the last 8 bytes of its
    // serial number, not the first.
    ASSERT_EQ(input.size(), 64u);
    const ByteVector& serial = simulated.Profile().serialNumber;
    EXPECT_EQ(ByteVector(input.begin() + 24, input.begin() + 32), ByteVector(serial.end() - 8, serial.end()));

    simulated.ClearTrace();
    EXPECT_EQ(GetAppletStatus(*card), 4);
    EXPECT_TRUE(simulated.Trace().at(0).unwrapped);

    // One byte short of the 72 a token has. The host must notice this itself and raise its own
    // message rather than pass on what the service gave it.
    card->service->tokenOverride = ByteVector(71, 0x11);
    const TerminalException e = Raised([&] { card->SetSecureChannel(SecureChannelType::ServiceKeys); });
    EXPECT_EQ(e.GetMessage(), "Invalid authentication token length. Error code [-8]");
}

TEST_F(MutualAuthenticationTest, CardRemovedDuringAuthenticationEndsAfterOneAttempt) {
    TestKeyFile keys;
    auto card = MakeCard();
    // The third exchange of the handshake is MUTUAL AUTHENTICATE. Removal keeps its own code -13
    // instead of becoming -8, and it ends the retrying: a second attempt would have added commands
    // to the three expected here.
    simulated.RemoveAt(3);
    EXPECT_EQ(Raised([&] { card->SetSecureChannel(SecureChannelType::BuiltInKeys); }).GetCode(), -13);
    const auto trace = simulated.Trace();
    ASSERT_EQ(trace.size(), 3u) << "no second attempt";
    EXPECT_EQ(trace[2].event, Sim::ExchangeEvent::Removed);
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
}

// The channel is already open here, and RemoveAt(1) hits the next exchange, the protected status
// command. The session keys are of no use once the card is gone, so the channel type must fall
// back to None.
TEST_F(MutualAuthenticationTest, CardRemovedDuringAProtectedCommandIsReportedAsRemoved) {
    TestKeyFile keys;
    auto card = MakeCard();
    card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    simulated.RemoveAt(1);
    EXPECT_EQ(Raised([&] { GetAppletStatus(*card); }).GetCode(), -13);
    EXPECT_EQ(simulated.Trace().back().event, Sim::ExchangeEvent::Removed);
    EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
}

// A scripted card whose answers the test builds byte by byte, to reach every check of the host.
struct AuthenticationAnswerTest : ::testing::Test {
    // Declared before the card because the card's initialiser uses it; members are constructed in
    // the order of declaration.
    std::shared_ptr<Testing::ScriptedConnection> connection = std::make_shared<Testing::ScriptedConnection>();
    Card card{kReader, "3B", connection, false, "OrvEidCard"};
    // Establish passes these same keys to the host, so a token built by CardToken gets through the
    // MAC check and the test reaches the checks behind it.
    Sim::Sm::DeviceKeyPair keys = Sim::TestKeys::Pair("DevUser/OrvEidCard");

    // The content is set in advance, so the serial number needs no read command. Otherwise the
    // script would have to answer that read as well, and the command counts would no longer match.
    std::shared_ptr<File> Serial(std::size_t length) {
        auto file = std::make_shared<File>(&card, "D003", File::TransparentDescriptor, std::uint8_t{1},
                                           ByteVector{}, static_cast<std::uint16_t>(length));
        file->SetContent(ByteVector(length, 0x5A));
        return file;
    }

    // The card's answer to MUTUAL AUTHENTICATE over the given deciphered data.
    ByteVector CardToken(const ByteVector& r) const {
        // Encrypts first and computes the MAC over the result. With 64 bytes of input this gives
        // 72, the length the host expects.
        ByteVector token = Sim::Sm::CardCrypto::TripleDesCbcEncrypt(keys.ke, r);
        const auto mac = Sim::Sm::CardCrypto::RetailMac(keys.km, token);
        token.insert(token.end(), mac.begin(), mac.end());
        return token;
    }

    // Runs one handshake that is expected to fail and returns its exception. The sent list is
    // cleared first, so that each case counts its own commands. EstablishSecureChannel is called
    // directly, so the messages come without the "Error code" suffix that SetSecureChannel adds.
    TerminalException Establish(std::size_t serialLength = 16) {
        connection->sent.clear();
        return Raised([&] {
            EstablishSecureChannel(card, *Serial(serialLength), DevUserKeyReference, keys.ke, keys.km,
                                   nullptr);
        });
    }
};

// The cases follow the handshake, each getting past the checks of the ones before it. Refusals and
// wrong lengths give -5, failed cryptographic checks -8. In the last case the MAC is right, but
// the deciphered data is 64 times 03 and does not repeat the host's random number.
TEST_F(AuthenticationAnswerTest, MalformedOrRefusingAnswersAreReportedWithoutReadingPastThem) {
    using Testing::Answer;
    const ByteVector challenge(8, 0x01);
    struct Case {
        const char* what;
        // One answer for each command the host should send, the last being the one it must reject;
        // the script's length is therefore also the expected number of commands.
        std::vector<Testing::Step> script;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"MSE refused", {Answer(0x6A88)}, -5, "6A88"},
        {"short challenge",
         {Answer(0x9000), Answer(0x9000, ByteVector(7, 1))},
         -5,
         "Invalid challenge length."},
        {"no challenge", {Answer(0x9000), Answer(0x9000)}, -5, "Invalid challenge length."},
        {"authentication refused", {Answer(0x9000), Answer(0x9000, challenge), Answer(0x6300)}, -5, "6300"},
        {"empty answer",
         {Answer(0x9000), Answer(0x9000, challenge), Answer(0x9000)},
         -5,
         "Invalid mutual authentication response length."},
        {"short answer",
         {Answer(0x9000), Answer(0x9000, challenge), Answer(0x9000, ByteVector(71, 2))},
         -5,
         "Invalid mutual authentication response length."},
        {"long answer",
         {Answer(0x9000), Answer(0x9000, challenge), Answer(0x9000, ByteVector(80, 2))},
         -5,
         "Invalid mutual authentication response length."},
        {"wrong MAC",
         {Answer(0x9000), Answer(0x9000, challenge), Answer(0x9000, ByteVector(72, 2))},
         -8,
         "Wrong MAC."},
        {"random numbers not returned",
         {Answer(0x9000), Answer(0x9000, challenge), Answer(0x9000, CardToken(ByteVector(64, 3)))},
         -8,
         "Wrong rndIfd or snIfd."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole script, so answers left over from a failed case cannot shift the next
        // one.
        connection->script.assign(c.script.begin(), c.script.end());
        const TerminalException e = Establish();
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetMessage(), c.message);
        EXPECT_EQ(connection->sent.size(), c.script.size()) << "nothing sent after the failing answer";
    }
}

// The handshake uses the last eight bytes of the serial number, so seven are too few. The check
// has to come before the key selection, which is why no command may have been sent.
TEST_F(AuthenticationAnswerTest, SerialNumberShorterThanEightBytesIsRefusedBeforeAnyCommand) {
    const TerminalException e = Establish(7);
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_EQ(e.GetMessage(), "Serial number is too short.");
    EXPECT_TRUE(connection->sent.empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
