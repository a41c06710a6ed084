// The simulated card's transport: long answers fetched with GET RESPONSE, chained commands joined, and the
// secure-messaging set-up of the built-in profiles.
#include <gtest/gtest.h>

#include "testing/cardsim/CardTransport.h"
#include "testing/cardsim/TestKeys.h"

namespace Orv::CardSim {
namespace {

// The tests send raw command bytes and look at what comes back over the wire, split into data and
// status word, and at the list of commands that reached a handler. The fixture registers two
// handlers on a plain card, one producing answers of a chosen length and one recording its input,
// so both directions can be checked against the same counting pattern. The last test leaves the
// fixture aside and goes through the built-in profiles.
Bytes Hex(std::string_view text) { return FromHex(text).value(); }

// Byte i is (7i + 3) mod 256: 03, 0A, 11 and so on. As 7 is odd, the pattern repeats only after
// 256 bytes, so a piece that is off by fewer bytes compares unequal.
Bytes Counting(std::size_t n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

ResponseApdu Send(SimulatedCard& card, const Bytes& command) {
    const Exchange e = card.Transmit(command);
    EXPECT_EQ(e.event, ExchangeEvent::None);
    EXPECT_GE(e.response.size(), 2u);
    // EXPECT_GE records the failure but carries on, so this return keeps end() - 2 from running
    // before the start of a short answer.
    if (e.response.size() < 2) return {{}, 0};
    return {Bytes(e.response.begin(), e.response.end() - 2),
            static_cast<std::uint16_t>(e.response[e.response.size() - 2] << 8 | e.response.back())};
}

// A card whose READ (INS B0) answers P1 * 256 + P2 counting bytes with status 9000 (or 6282 when P1 is 80 or
// more), and whose PUT DATA (INS DA) keeps every command it ran.
class CardTransportTest : public ::testing::Test {
protected:
    CardTransportTest() {
        card.Register(CommandClass::Interindustry, 0xB0, [](SimulatedCard&, const CommandApdu& c) {
            // The top bit of P1 chooses the status and is masked out of the length: P1 P2 of 81 2C
            // gives 012C, 300 bytes, with 6282.
            const std::size_t length = static_cast<std::size_t>((c.p1 & 0x7F) << 8 | c.p2);
            return ResponseApdu{Counting(length), c.p1 >= 0x80 ? StatusWord::kEndOfData : StatusWord::kOk};
        });
        card.Register(CommandClass::Interindustry, 0xDA, [this](SimulatedCard&, const CommandApdu& c) {
            // Filled only when the handler runs, which tells a chunk that was merely acknowledged
            // from a command that was executed.
            ran.push_back(c);
            return ResponseApdu{{}, StatusWord::kOk};
        });
    }

    SimulatedCard card{Profiles::PlainCard()};
    std::vector<CommandApdu> ran;
};

TEST_F(CardTransportTest, LongAnswersLeaveInPiecesFetchedWithGetResponse) {
    struct Case {
        const char* read;
        // Each GET RESPONSE command is paired with the number of bytes and the status word it must
        // bring.
        std::vector<std::pair<const char*, std::pair<std::size_t, std::uint16_t>>> pieces;  // GET RESPONSE
        std::size_t firstPiece;
        std::uint16_t firstSw;
    };
    // In 61xx, xx is the number of bytes left, with 00 for 256 or more. Of 600 bytes the first
    // answer takes 256 and leaves 344, hence 6100; the next leaves 88, hence 6158. Taking only 16
    // in between leaves 328, still 6100, and then 72, hence 6148.
    const Case cases[] = {
        {"00B0010000", {}, 256, 0x9000},                             // exactly 256: one answer
        {"00B0010100", {{"00C0000001", {1, 0x9000}}}, 256, 0x6101},  // 257
        {"00B0025800",                                               // 600: 256, 256, 88
         {{"00C0000000", {256, 0x6158}}, {"00C0000058", {88, 0x9000}}},
         256,
         0x6100},
        {"00B0025800",  // a shorter Le takes less
         {{"00C0000010", {16, 0x6100}}, {"00C0000000", {256, 0x6148}}, {"00C0000048", {72, 0x9000}}},
         256,
         0x6100},
        {"00B0812C00", {{"00C000002C", {44, 0x6282}}}, 256, 0x612C},  // the status comes last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        const ResponseApdu first = Send(card, Hex(c.read));
        EXPECT_EQ(first.data.size(), c.firstPiece);
        EXPECT_EQ(first.sw, c.firstSw);
        Bytes all = first.data;
        for (const auto& [getResponse, expected] : c.pieces) {
            const ResponseApdu piece = Send(card, Hex(getResponse));
            EXPECT_EQ(piece.data.size(), expected.first) << getResponse;
            EXPECT_EQ(piece.sw, expected.second) << getResponse;
            all.insert(all.end(), piece.data.begin(), piece.data.end());
        }
        const Bytes read = Hex(c.read);
        // The expected length is worked out from P1 and P2 as the READ handler does it, so the
        // joined pieces must equal the whole answer.
        EXPECT_EQ(all, Counting(static_cast<std::size_t>((read[2] & 0x7F) << 8 | read[3])));
        EXPECT_EQ(Send(card, Hex("00C0000000")).sw, 0x6985) << "nothing left to fetch";
    }
}

TEST_F(CardTransportTest, AnotherCommandOrAResetDropsTheRestOfAnAnswer) {
    // 512 bytes are asked for, so 256 are still waiting after the first answer.
    EXPECT_EQ(Send(card, Hex("00B0020000")).sw, 0x6100);
    EXPECT_EQ(Send(card, Hex("00C0000100")).sw, 0x6A86);
    // This answer of four bytes fits in one piece, so a later GET RESPONSE could only find the
    // remains of the earlier read.
    EXPECT_EQ(Send(card, Hex("00B0000400")).sw, 0x9000);
    EXPECT_EQ(Send(card, Hex("00C0000000")).sw, 0x6985);

    EXPECT_EQ(Send(card, Hex("00B0020000")).sw, 0x6100);
    card.Reset();
    EXPECT_EQ(Send(card, Hex("00C0000000")).sw, 0x6985);
}

TEST_F(CardTransportTest, ChainedChunksAreAnsweredOneByOneAndRunAsOneCommand) {
    const Bytes data = Counting(600);
    // INS, P1 and P2 stay the same for each chunk; CLA 10 says that more follows and CLA 00 ends
    // the chain.
    auto chunk = [&](std::uint8_t cla, std::size_t from, std::size_t to, std::uint8_t le) {
        CommandApdu c{cla, 0xDA, 0x01, 0x02, Bytes(data.begin() + from, data.begin() + to), le};
        return c.Encode();
    };
    EXPECT_EQ(Send(card, chunk(0x10, 0, 255, 0x00)).sw, 0x9000);
    EXPECT_EQ(Send(card, chunk(0x10, 255, 510, 0x00)).sw, 0x9000);
    // Both chunks were answered 9000 although the handler has not run yet.
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(Send(card, chunk(0x00, 510, 600, 0x20)).sw, 0x9000);
    ASSERT_EQ(ran.size(), 1u);
    // The joined command has the CLA and Le of the last chunk, 00 and 20, and the data of all
    // three: 255 + 255 + 90 = 600 bytes.
    EXPECT_EQ(ran[0].cla, 0x00);
    EXPECT_EQ(ran[0].data, data);
    EXPECT_EQ(ran[0].le, 0x20);
    EXPECT_FALSE(ran[0].secureMessaging);

    // A command with another header abandons the chain and runs on its own; so does one after a reset.
    ran.clear();
    Send(card, chunk(0x10, 0, 10, 0x00));
    // Only P2 differs from the open chain, 03 instead of 02, and that is enough to abandon it.
    Send(card, CommandApdu{0x00, 0xDA, 0x01, 0x03, Hex("AABB"), std::nullopt}.Encode());
    Send(card, chunk(0x10, 0, 10, 0x00));
    card.Reset();
    // The header matches the chain begun before the reset, so a surviving chain would show as
    // bytes 0 to 19 instead of 10 to 19.
    Send(card, chunk(0x00, 10, 20, 0x00));
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].data, Hex("AABB"));
    EXPECT_EQ(ran[1].data, Bytes(data.begin() + 10, data.begin() + 20));
}

TEST_F(CardTransportTest, AChainLongerThanTheCardsBufferIsRefused) {
    const Bytes chunk = CommandApdu{0x10, 0xDA, 0x00, 0x00, Bytes(255, 0x5A), std::nullopt}.Encode();
    std::size_t sent = 0;
    // Stops at the last whole chunk that fits, so that the next 255 bytes must exceed the limit
    // whatever its value.
    while (sent + 255 <= kMaxChainedData) {
        ASSERT_EQ(Send(card, chunk).sw, 0x9000);
        sent += 255;
    }
    EXPECT_EQ(Send(card, chunk).sw, 0x6700);
    // Same INS, P1 and P2 as the refused chain, so leftover data would turn up in front of the
    // single byte 01.
    EXPECT_EQ(Send(card, CommandApdu{0x00, 0xDA, 0x00, 0x00, Hex("01"), std::nullopt}.Encode()).sw, 0x9000);
    ASSERT_EQ(ran.size(), 1u) << "the refused chain is forgotten";
    EXPECT_EQ(ran[0].data, Hex("01"));
}

// The card classes that open secure channels answer device authentication with their own test keys; the
// generic applet knows secure messaging but holds no keys; an unregistered card knows neither.
TEST(CardProfileSecureMessagingTest, ProfilesCarryTheirTestDeviceKeys) {
    struct Case {
        CardProfile profile;
        // The name is not always the profile's own: PevCorporateCard is expected to hold the
        // TovCorporateCard pair.
        const char* devUserKeySet;  // nullptr: no DevUser key
        std::uint16_t mseSw;
    };
    const Case cases[] = {
        {Profiles::OrvEidCard(), "OrvEidCard", 0x9000},
        {Profiles::OrvEidHealthCard(), "OrvEidHealthCard", 0x9000},
        {Profiles::NalCorporateCard(), "NalCorporateCard", 0x9000},
        {Profiles::TovCorporateCard(), "TovCorporateCard", 0x9000},
        {Profiles::PevCorporateCard(), "TovCorporateCard", 0x9000},
        {Profiles::OrvEidBaseCard(), nullptr, 0x6A88},
        {Profiles::PlainCard(), nullptr, 0x6D00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile.name);
        SimulatedCard card(c.profile);
        EXPECT_EQ(card.Security() != nullptr, c.profile.name != "PlainCard");
        // Lc 06 covers two objects of three bytes each, 80 01 8C and 83 01 0C.
        EXPECT_EQ(Send(card, Hex("0022C1A4 06 80018C83010C 00")).sw, c.mseSw);
        // The lookup with at() below would throw for a profile without this key.
        if (c.devUserKeySet == nullptr) continue;
        const Sm::DeviceKeyPair expected = TestKeys::Pair(std::string("DevUser/") + c.devUserKeySet);
        const Sm::DeviceKeyPair& devUser = card.Profile().deviceKeys.at(Sm::DeviceKeyReference::kDevUser);
        EXPECT_EQ(devUser.ke, expected.ke);
        EXPECT_EQ(devUser.km, expected.km);
        EXPECT_EQ(card.Profile().deviceKeys.size(), 3u);
    }
    // The comparisons above would also pass if Pair ignored its name, so two names must give
    // different keys.
    EXPECT_NE(TestKeys::Pair("DevUser/OrvEidCard").ke, TestKeys::Pair("DevUser/OrvEidHealthCard").ke);
}

}  // namespace
}  // namespace Orv::CardSim
