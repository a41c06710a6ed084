// The card's secure messaging against a host channel written in the test: command layouts, answers, the
// counter, and the card's refusals.
#include <gtest/gtest.h>

#include <functional>

#include "testing/cardsim/sm/CardSecurityLayer.h"
#include "testing/cardsim/sm/tests/TestHost.h"

namespace Orv::CardSim::Sm {
namespace {

using TestHost::Concat;
using TestHost::Hex;

class CardSecureMessagingTest : public ::testing::Test {
protected:
    // Host and card start from the same keys and counter, and then each steps its own copy. A test
    // that skips a host step puts the two out of step.
    void SetUp() override {
        host.kEnc = TestHost::Random(16);
        host.kMac = TestHost::Random(16);
        host.ssc = TestHost::Random(8);
        layer.StartSession(host.kEnc, host.kMac, host.ssc);
    }

    // The lambda reads reply when the command runs, so a test sets it before sending. Tests that
    // leave it alone rely on the default being empty data with 9000.
    Bytes Send(const Bytes& apdu) {
        return layer.Process(apdu, [this](const CommandApdu& command) {
            seen.push_back(command);
            return reply;
        });
    }

    TestHost::Channel host;
    // No device keys are loaded, since sessions here come from StartSession and not from an
    // authentication.
    CardSecurityLayer layer{{}, Bytes(8)};
    std::vector<CommandApdu> seen;
    ResponseApdu reply;
};

TEST_F(CardSecureMessagingTest, GetChallengeInItsProtectedForm) {
    // 0C 84 00 00 0D 97 01 08 8E 08 MAC 08, the MAC over SSC, the padded header, 97 01 08 and its padding.
    TestHost::Increment(host.ssc);
    // The input is already padded to whole blocks: 8 bytes of counter, 4 + 4 of header, and 3 + 5
    // for the 97 object, 24 in all.
    const Bytes mac = TestHost::RetailMacOfPadded(
        host.kMac, Concat({host.ssc, Hex("0C840000 80000000 970108 8000000000")}));
    // Lc is 0D, 13 bytes: three for the 97 object and ten for the MAC object.
    const Bytes response = Send(Concat({Hex("0C 84 00 00 0D 97 01 08 8E 08"), mac, {0x08}}));

    EXPECT_TRUE(seen.empty());  // the card draws the challenge itself
    // The eight challenge bytes are padded to 16. Head 3, cryptogram 16, status object 4, MAC
    // object 10 and outer status 2 make 35 bytes.
    ASSERT_EQ(response.size(), 3u + 16 + 4 + 10 + 2);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 3), Hex("871101"));
    const auto answer = host.Unwrap(response);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sw, 0x9000);
    EXPECT_EQ(answer->data.size(), 8u);
}

// ICAO Doc 9303's worked example has no 97 object; a card takes that as a command without Le.
TEST(CardSecureMessagingKnownAnswerTest, OpensPublishedCommandAndGivesStatusOnlyAnswer) {
    // The counter is stepped before each use: from C226 the command is checked with C227 and the
    // answer made with C228, which is the value left at the end.
    CardSecureMessaging sm(Hex("979EC13B1CBFE9DCD01AB0FED307EAE5"), Hex("F1CB1F1FB5ADF208806B89DC579DC1F8"),
                           Hex("887022120C06C226"));
    const UnwrapResult unwrapped =
        sm.UnwrapCommand(Hex("0CA4020C15 8709016375432908C044F6 8E08BF8B92D635FF24F8 00"));
    ASSERT_TRUE(unwrapped.command);
    // The cryptogram opens to 01 1E and padding, so Lc becomes 02. The SM bits are gone from the
    // class byte and no Le is added.
    EXPECT_EQ(unwrapped.command->Encode(), Hex("00A4020C02011E"));
    EXPECT_TRUE(unwrapped.command->secureMessaging);

    EXPECT_EQ(sm.WrapResponse({}, 0x9000, 0xA4).Encode(), Hex("99029000 8E08FA855A5D4C50A8ED 9000"));
    EXPECT_EQ(sm.GetSendSequenceCounter(),
              (SendSequenceCounter{0x88, 0x70, 0x22, 0x12, 0x0C, 0x06, 0xC2, 0x28}));
}

TEST_F(CardSecureMessagingTest, OpensCommandDataOfEveryLengthForm) {
    struct Case {
        std::size_t length;
        const char* objectHead;
    };
    // The object length is the padded data plus one indicator byte. 119 bytes pad to 120 and give
    // 121 (79), still one length byte; 120 bytes pad to 128 and give 129, which needs the form 81
    // 81.
    const Case cases[] = {
        {1, "870901"}, {16, "871901"}, {119, "877901"}, {120, "87818101"}, {231, "8781E901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data = TestHost::Random(c.length);
        const Bytes apdu = host.Wrap(0x00, 0xD6, 0x00, 0x10, data, 0x00);
        const Bytes head = Hex(c.objectHead);
        ASSERT_TRUE(std::equal(head.begin(), head.end(), apdu.begin() + 5));
        if (c.length == 231) {
            // The 87 object takes 3 + 233 bytes, the 97 object 3 and the MAC object 10, together
            // 249. One more data byte would add a block and make 257, too much for a one-byte Lc.
            EXPECT_EQ(apdu[4], 249);  // the largest protected command still fits Lc
        }

        const Bytes response = Send(apdu);
        ASSERT_FALSE(seen.empty());
        // The dispatcher must see the plain command as the host meant it, with its own Lc and with
        // the Le taken from the 97 object.
        EXPECT_EQ(seen.back().Encode(),
                  Concat({{0x00, 0xD6, 0x00, 0x10, static_cast<std::uint8_t>(c.length)}, data, {0x00}}));
        EXPECT_TRUE(seen.back().secureMessaging);
        const auto answer = host.Unwrap(response);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->sw, 0x9000);
        EXPECT_TRUE(answer->data.empty());
    }
}

TEST_F(CardSecureMessagingTest, OddInsCarriesDataInDo85BothWays) {
    reply.data = TestHost::Random(40);
    // Ten bytes, padded to 16. An 85 object has no padding indicator, so its length is exactly 10
    // hex, where an 87 object would have 11.
    const Bytes request = Hex("4D08 7006 BF8102 02 A080");
    const Bytes apdu = host.Wrap(0x00, 0xCB, 0x3F, 0xFF, request, 0x00);
    EXPECT_EQ(Bytes(apdu.begin() + 5, apdu.begin() + 7), Hex("8510"));

    const Bytes response = Send(apdu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, request);
    // 40 bytes pad to 48, which is 30 hex. The answer uses 85 because the command's INS was odd.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 2), Hex("8530"));
    const auto answer = host.Unwrap(response);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, reply.data);
}

TEST_F(CardSecureMessagingTest, EveryAnswerIsProtectedWithTheRealStatusOutside) {
    struct Case {
        std::size_t length;
        std::uint16_t sw;
        const char* start;
    };
    // Without data the answer begins at the status object. 256 bytes pad to 264, and the indicator
    // makes 265, coded 82 01 09.
    const Case cases[] = {
        {0, 0x6A82, "99026A82"},      // a missing file
        {0, 0x63C2, "990263C2"},      // a wrong PIN
        {5, 0x6282, "870901"},        // end of file reached early
        {256, 0x9000, "8782010901"},  // a 2048-bit signature: two-byte length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        reply = ResponseApdu{TestHost::Random(c.length), c.sw};
        const Bytes response = Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00));
        const Bytes start = Hex(c.start);
        ASSERT_TRUE(std::equal(start.begin(), start.end(), response.begin()));
        const auto answer = host.Unwrap(response);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->sw, c.sw);
        EXPECT_EQ(answer->data, reply.data);
        // An error status from the handler is an ordinary answer and leaves the session open, so
        // the cases can run on one counter.
        EXPECT_TRUE(layer.HasSession());
    }
}

TEST_F(CardSecureMessagingTest, CounterStepsOncePerCommandAndAnswerAndWrapsToZero) {
    host.ssc = Hex("FFFFFFFFFFFFFFFE");
    // Replaces the session from SetUp, whose counter is random, so that both sides start two steps
    // before the wrap.
    layer.StartSession(host.kEnc, host.kMac, host.ssc);

    // The host channel MACs with FF..FF, then expects 00..00, then 00..01 and 00..02.
    ASSERT_TRUE(host.Unwrap(Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00))));
    // FF..FE steps to FF..FF for the command and to zero for the answer. The next exchange then
    // ends at 2.
    EXPECT_EQ(layer.GetSession()->GetSendSequenceCounter(), SendSequenceCounter{});
    ASSERT_TRUE(host.Unwrap(Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00))));
    EXPECT_EQ(layer.GetSession()->GetSendSequenceCounter(), (SendSequenceCounter{0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST_F(CardSecureMessagingTest, WrongMacIsAnsweredPlainAndEndsTheSession) {
    Bytes apdu = host.Wrap(0x00, 0x20, 0x00, 0x02, Hex("31323334"), 0x00);
    // The last byte of the APDU is Le, so the one before it is the last MAC byte.
    apdu[apdu.size() - 2] ^= 0x01;
    EXPECT_EQ(Send(apdu), Hex("6988"));
    EXPECT_FALSE(layer.HasSession());

    // The host's next command (already with the following counter) finds no session.
    TestHost::Increment(host.ssc);
    // Gets 6882 and not 6988: without a session the layer refuses before it looks at any MAC.
    EXPECT_EQ(Send(host.Wrap(0x00, 0x20, 0x00, 0x02, Hex("31323334"), 0x00)), Hex("6882"));
    EXPECT_TRUE(seen.empty());
}

TEST_F(CardSecureMessagingTest, ReplayedCommandIsRefused) {
    const Bytes apdu = host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00);
    ASSERT_TRUE(host.Unwrap(Send(apdu)));
    // The MAC was made for the first counter step. After one exchange the card checks with the
    // third, so the same bytes no longer match.
    EXPECT_EQ(Send(apdu), Hex("6988"));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CardSecureMessagingTest, MalformedProtectedCommandsAreRefusedPlain) {
    using Build = std::function<Bytes(TestHost::Channel&)>;
    // Encrypts a block exactly as given, without adding padding, so a case can choose what the
    // card finds after decryption.
    auto cryptogram = [](TestHost::Channel& h, const Bytes& block) {
        return TestHost::TripleDes(h.kEnc, block, true);
    };
    struct Case {
        const char* name;
        Build build;
        std::uint16_t sw;
    };
    // The literal APDUs fail on their layout. The cases built with Protect let the test choose the
    // protected objects, so one detail at a time can be wrong.
    const Case cases[] = {
        {"no data field", [](auto&) { return Hex("0CB0000000"); }, 0x6987},
        {"no MAC object", [](auto&) { return Hex("0CB0000003 970100 00"); }, 0x6987},
        {"MAC object not last", [](auto&) { return Hex("0CB000000D 8E080102030405060708 970100 00"); },
         0x6988},
        {"MAC of four bytes", [](auto&) { return Hex("0CB0000009 970100 8E0401020304 00"); }, 0x6988},
        {"length past the end", [](auto&) { return Hex("0CB0000004 87050100 00"); }, 0x6988},
        {"one SM bit only",
         [](TestHost::Channel& h) {
             Bytes apdu = h.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00);
             // 08 sets one of the two SM bits, so the layer refuses by class before it unwraps
             // anything, and the altered header never reaches the MAC check.
             apdu[0] = 0x08;
             return apdu;
         },
         0x6882},
        {"87 for an odd INS",
         [&](TestHost::Channel& h) {
             return h.Protect(0x0C, 0xCB, 0x3F, 0xFF,
                              Concat({Hex("870901"), cryptogram(h, Hex("4180000000000000")), Hex("970100")}),
                              0x00);
         },
         0x6988},
        {"wrong padding indicator",
         [&](TestHost::Channel& h) {
             return h.Protect(0x0C, 0xD6, 0x00, 0x00,
                              Concat({Hex("870902"), cryptogram(h, Hex("4180000000000000")), Hex("970100")}),
                              0x00);
         },
         0x6988},
        {"no padding inside the cryptogram",
         [&](TestHost::Channel& h) {
             // The decrypted block ends in 01, which is neither 80 nor a zero fill byte, so no
             // padding can be removed.
             return h.Protect(0x0C, 0xD6, 0x00, 0x00,
                              Concat({Hex("870901"), cryptogram(h, Hex("4142434445464701")), Hex("970100")}),
                              0x00);
         },
         0x6988},
        {"97 before 87",
         [&](TestHost::Channel& h) {
             // The objects are well formed and only their order is wrong.
             return h.Protect(0x0C, 0xD6, 0x00, 0x00,
                              Concat({Hex("970100 870901"), cryptogram(h, Hex("4180000000000000"))}), 0x00);
         },
         0x6988},
        {"unknown object",
         [](TestHost::Channel& h) { return h.Protect(0x0C, 0xB0, 0, 0, Hex("810100 970100"), 0); }, 0x6988},
        {"97 of two bytes",
         [](TestHost::Channel& h) { return h.Protect(0x0C, 0xB0, 0, 0, Hex("97020100"), 0); }, 0x6988},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal ends the session, so each case needs a new one.
        layer.StartSession(host.kEnc, host.kMac, host.ssc);
        // The case works on a copy, so host keeps the starting counter that StartSession is given
        // in the next pass.
        TestHost::Channel h = host;
        EXPECT_EQ(Send(c.build(h)), TestHost::StatusOnly(c.sw));
        EXPECT_FALSE(layer.HasSession());
        EXPECT_TRUE(seen.empty());
    }
}

TEST_F(CardSecureMessagingTest, PlainCommandsPassThroughAndEndTheSessionExceptGetResponse) {
    struct Case {
        const char* apdu;
        bool keepsSession;
    };
    const Case cases[] = {
        {"00B0000000", false},  // the host forgot its channel
        {"00C0000010", true},   // the rest of a long protected answer
        {"FFCA000000", true},   // a reader pseudo-command
    };
    reply = ResponseApdu{Hex("0102"), 0x9000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        // The first case ends the session, so without a restart the later ones could not show that
        // they keep it.
        layer.StartSession(host.kEnc, host.kMac, host.ssc);
        EXPECT_EQ(Send(Hex(c.apdu)), Hex("01029000"));
        // The handler must get the command unchanged, Le included.
        EXPECT_EQ(seen.back().Encode(), Hex(c.apdu));
        EXPECT_FALSE(seen.back().secureMessaging);
        EXPECT_EQ(layer.HasSession(), c.keepsSession);
    }
}

TEST_F(CardSecureMessagingTest, ProtectedCommandWithoutSessionIsRefused) {
    layer.EndSession();
    EXPECT_EQ(Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00)), Hex("6882"));
    EXPECT_TRUE(seen.empty());
}

TEST_F(CardSecureMessagingTest, ChainingProprietaryAndChannelBitsOfClaSurvive) {
    // With both SM bits added these become 1C, 8C and 0D, and all three are classed as Protected.
    // Unwrapping must clear those two bits and no others.
    for (std::uint8_t plainCla : {std::uint8_t{0x10}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
        SCOPED_TRACE(static_cast<int>(plainCla));
        ASSERT_TRUE(host.Unwrap(Send(host.Wrap(plainCla, 0xDB, 0x3F, 0xFF, Hex("70"), 0x00))));
        EXPECT_EQ(seen.back().cla, plainCla);
    }
}

TEST_F(CardSecureMessagingTest, CorruptedAnswerMacLeavesTheCardInStep) {
    layer.CorruptNextMac();
    EXPECT_FALSE(host.Unwrap(Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00))));
    // Passing here shows two things: the fault strikes once only, and the card's counter moved on
    // as usual. It also needs the host channel to step its counter when a MAC fails.
    EXPECT_TRUE(host.Unwrap(Send(host.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00))));
}

}  // namespace
}  // namespace Orv::CardSim::Sm
