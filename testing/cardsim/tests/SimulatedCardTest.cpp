// The simulated card: its built-in answers, dispatch and layers, trace, faults and profiles.
#include <gtest/gtest.h>

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

Bytes Hex(std::string_view text) { return FromHex(text).value(); }

Bytes Send(SimulatedCard& card, std::string_view command) {
    const Exchange e = card.Transmit(Hex(command));
    EXPECT_EQ(e.event, ExchangeEvent::None);
    return e.response;
}

TEST(SimulatedCardTest, AnswersGetUidAsAReaderWould) {
    SimulatedCard card(Profiles::OrvEidCard());
    const std::string uid = ToHex(card.Profile().uid);
    ASSERT_EQ(card.Profile().uid.size(), 7u);
    const std::pair<std::string_view, std::string> cases[] = {
        {"FFCA000000", uid + "9000"},  // Le 00: all of it
        {"FFCA0000", uid + "9000"},    // no Le
        {"FFCA000004", "6C07"},        // Le too short: the exact length in SW2
        {"FFCA000008", uid + "6282"},  // Le too long: what there is
        {"FFCA010000", "6A81"},        // other data than the UID
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(ToHex(Send(card, command)), expected) << command;
}

TEST(SimulatedCardTest, RefusesUnknownInstructionsAndMalformedCommands) {
    SimulatedCard card(Profiles::PlainCard());  // no file system: READ BINARY has no handler either
    // clang-format off
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"00B0000000", "6D00"},
        {"80F0000000", "6D00"},
        {"FFB0000000", "6D00"},
        {"00CA000000", "6D00"},                                // GET UID is the reader's pseudo-APDU only
        {"00B000", "6700"},                                    // shorter than a header
        {"00D6000003AABB", "6700"},                            // Lc says more than there is
        {"00D6000001AABBCC", "6700"},                          // and less
        {"00D60000000001AA", "6700"},                          // extended length
    };
    // clang-format on
    for (const auto& [command, expected] : cases) EXPECT_EQ(ToHex(Send(card, command)), expected) << command;
}

TEST(SimulatedCardTest, AnswersAppletStatusAndVersionFromItsProfile) {
    SimulatedCard card(Profiles::OrvEidCard());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"8081000001", "049000"},   {"8026000000", "02000100029000"},
        {"80800000010600", "6A80"},  // above locked
        {"808000000000", "6700"},    // no status byte
        {"80800000020102", "6700"}, {"80800000010300", "9000"},
        {"8081000001", "039000"},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(ToHex(Send(card, command)), expected) << command;

    card.Profile().appletStatus.reset();
    EXPECT_EQ(ToHex(Send(card, "8081000001")), "6700") << "no applet";
}

TEST(SimulatedCardTest, DispatchesByClassAndInsThroughTheLayersInOrder) {
    SimulatedCard card(Profiles::PlainCard());
    card.Register(CommandClass::Interindustry, 0xB0, [](SimulatedCard&, const CommandApdu& c) {
        return ResponseApdu{{c.cla, static_cast<std::uint8_t>(c.ExpectedLength())}, 0x9000};
    });
    card.Register(CommandClass::Proprietary, 0xB0, [](SimulatedCard&, const CommandApdu&) {
        return ResponseApdu{{}, 0x6985};
    });
    // The outer layer strips a marker bit before the inner one sees the command, and sees the answer last.
    card.AddLayer([](SimulatedCard&, const CommandApdu& c, const NextStage& next) {
        CommandApdu inner = c;
        inner.cla = static_cast<std::uint8_t>(inner.cla & ~0x0C);
        ResponseApdu r = next(inner);
        r.data.push_back(0x01);
        return r;
    });
    card.AddLayer([](SimulatedCard&, const CommandApdu& c, const NextStage& next) {
        ResponseApdu r = next(c);
        r.data.push_back(0x02);
        return r;
    });
    // Handler data (CLA as the handler saw it, expected length), then the inner and the outer layer's byte.
    EXPECT_EQ(ToHex(Send(card, "0CB0000010")), "001002019000");
    EXPECT_EQ(ToHex(Send(card, "80B0000000")), "02016985");
}

TEST(SimulatedCardTest, TracesEveryExchangeInOrder) {
    SimulatedCard card(Profiles::OrvEidCard());
    Send(card, "FFCA000000");
    Send(card, "00A4000C023F0000");
    const auto trace = card.Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].command, Hex("FFCA000000"));
    EXPECT_EQ(trace[0].response, Hex(ToHex(card.Profile().uid) + "9000"));
    EXPECT_EQ(trace[1].command, Hex("00A4000C023F0000"));
    EXPECT_EQ(trace[1].response, Hex("9000"));
    card.ClearTrace();
    EXPECT_TRUE(card.Trace().empty());
}

TEST(SimulatedCardTest, ResetAtTheNthCommandDropsTheSession) {
    struct Counter {
        int value = 0;
    };
    SimulatedCard card(Profiles::OrvEidCard());
    int hookRuns = 0;
    card.AddResetHook([&](SimulatedCard&) { ++hookRuns; });
    card.Session<Counter>().value = 5;

    card.ResetAt(2);
    Send(card, "FFCA000000");
    EXPECT_EQ(card.Session<Counter>().value, 5);
    const Exchange reset = card.Transmit(Hex("FFCA000000"));
    EXPECT_EQ(reset.event, ExchangeEvent::Reset);
    EXPECT_TRUE(reset.response.empty());
    EXPECT_EQ(card.Session<Counter>().value, 0);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(card.Trace().back().event, ExchangeEvent::Reset);
    EXPECT_EQ(Send(card, "FFCA000004"), Hex("6C07")) << "the fault fires once";
}

TEST(SimulatedCardTest, RemovalAtTheNthCommandTakesTheCardOutUntilInserted) {
    SimulatedCard card(Profiles::OrvEidCard());
    card.RemoveAt(1);
    EXPECT_EQ(card.Transmit(Hex("FFCA000000")).event, ExchangeEvent::Removed);
    EXPECT_FALSE(card.IsPresent());
    EXPECT_EQ(card.Transmit(Hex("FFCA000000")).event, ExchangeEvent::Removed);
    EXPECT_EQ(card.Trace().size(), 1u) << "a card out of the reader receives nothing";
    card.Insert();
    EXPECT_TRUE(card.IsPresent());
    EXPECT_EQ(Send(card, "FFCA000004"), Hex("6C07"));
}

TEST(SimulatedCardTest, ChosenStatusWordsReplaceTheAnswer) {
    SimulatedCard card(Profiles::PlainCard());
    card.AnswerAt(2, 0x6982);
    card.AnswerIns(0xB0, 0x6A82);
    EXPECT_EQ(Send(card, "FFCA000004"), Hex("6C07"));
    EXPECT_EQ(Send(card, "FFCA000004"), Hex("6982"));
    EXPECT_EQ(Send(card, "FFCA000004"), Hex("6C07"));
    EXPECT_EQ(Send(card, "00B0000000"), Hex("6A82"));
    EXPECT_EQ(Send(card, "00B0000000"), Hex("6A82"));
    card.ClearFaults();
    EXPECT_EQ(Send(card, "00B0000000"), Hex("6D00"));
}

// pcscd refuses an ATR whose check byte is wrong; every profile offers T=1, so each needs a correct TCK.
TEST(CardProfileTest, ProfilesCarryWellFormedAtrs) {
    for (const CardProfile& profile : Profiles::All()) {
        SCOPED_TRACE(profile.name);
        ASSERT_GE(profile.atr.size(), 3u);
        EXPECT_EQ(profile.atr[0], 0x3B);
        std::uint8_t check = 0;
        for (std::size_t i = 1; i < profile.atr.size(); ++i) check ^= profile.atr[i];
        EXPECT_EQ(check, 0);
        EXPECT_EQ(Profiles::Find(profile.name)->atr, profile.atr);
    }
    EXPECT_EQ(ToHex(Profiles::Find("OrvEidCard")->atr), "3BFF1300008131FE450031B9640444ECC17394018082900012");
    EXPECT_EQ(Profiles::Find("OrvEidCard")->cardClass, "OrvEidCard");
    EXPECT_EQ(Profiles::Find("PlainCard")->cardClass, "");
    EXPECT_FALSE(Profiles::Find("NoSuchCard"));
}

}  // namespace
}  // namespace Orv::CardSim
