// The PC/SC card connection end to end: a private pcscd, the vpcd virtual reader and the simulated card.
#include <gtest/gtest.h>

#include <string>

#include "terminal/TerminalException.h"
#include "terminal/winscard/Card.h"
#include "testing/pcscrig/PcscdTest.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

const ApduCommand kGetUid(0xFF, 0xCA, 0x00, 0x00, 0x00);

template <typename Call>
int RaisedCode(Call&& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const TerminalException& e) {
        if (message != nullptr) *message = e.GetMessage();
        return e.GetCode();
    }
    return 0;
}

class CardPcscdTest : public Orv::Testing::PcscdTest {};

TEST_F(CardPcscdTest, ReadsTheAtrAndExchangesApdus) {
    Card card(Context(), Rig().ReaderName());
    EXPECT_EQ(card.GetAtr(), "3BFF1300008131FE450031B9640444ECC17394018082900012");
    EXPECT_EQ(card.GetReaderName(), Rig().ReaderName());
    EXPECT_TRUE(card.IsCardPresent());

    card.BeginTransaction();
    const ApduResponse uid = card.Execute(kGetUid);
    EXPECT_EQ(uid.GetStatusWord(), 0x9000);
    EXPECT_EQ(uid.GetData().size(), 7u);
    // Right after power-on the master file is selected, which READ BINARY cannot read.
    EXPECT_EQ(card.Execute(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00)).GetStatusWord(), 0x6986);
    card.EndTransaction();
}

TEST_F(CardPcscdTest, RemovalRaisesMinus13UntilTheCardIsBackAndReconnected) {
    Card card(Context(), Rig().ReaderName());
    Rig().RemoveCard();
    std::string message;
    EXPECT_EQ(RaisedCode([&] { card.Execute(kGetUid); }, &message), -13);
    EXPECT_EQ(message, "Card has been removed.");
    EXPECT_FALSE(card.IsCardPresent());

    Rig().InsertCard();
    card.Reconnect();
    EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
}

TEST_F(CardPcscdTest, AResetByAnotherConnectionRaisesMinus10OnceThenWorks) {
    Card card(Context(), Rig().ReaderName());
    ASSERT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
    Rig().ResetCard();
    // A reset is no card event: the card of this connection is still in.
    EXPECT_TRUE(card.IsCardPresent());
    std::string message;
    EXPECT_EQ(RaisedCode([&] { card.Execute(kGetUid); }, &message), -10);
    EXPECT_EQ(message, "Card connection has been reset.");
    EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
}

TEST_F(CardPcscdTest, AnEmptyReaderRefusesTheConnection) {
    EXPECT_EQ(RaisedCode([&] { Card card(Context(), Rig().EmptyReaderName()); }), -13);
}

TEST_F(CardPcscdTest, TheBridgeInjectsFaultsBehindPcscd) {
    Card card(Context(), Rig().ReaderName());
    Rig().BridgeCommand("answer-ins CA 6A82");
    EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x6A82);
    Rig().BridgeCommand("clear-faults");
    EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);

    Rig().BridgeCommand("remove-at 1");
    EXPECT_NE(RaisedCode([&] { card.Execute(kGetUid); }), 0);
    Rig().InsertCard();
    EXPECT_EQ(RaisedCode([&] { card.Execute(kGetUid); }), -13);
    card.Reconnect();
    EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
}

// The card pulled in the middle of a command: the caller hears of a removal from the command it broke, though
// pcscd notices the removal only a moment later (it polls the virtual reader's driver), and the connection
// stays closed until the card is back and connected again. Tried several times, as the moment of the poll
// varies.
TEST_F(CardPcscdTest, ACardPulledDuringACommandIsARemoval) {
    for (int pull = 1; pull <= 3; ++pull) {
        SCOPED_TRACE("pull " + std::to_string(pull));
        Card card(Context(), Rig().ReaderName());
        card.BeginTransaction();
        ASSERT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
        Rig().BridgeCommand("remove-at 1");
        std::string message;
        EXPECT_EQ(RaisedCode(
                      [&] {
                          card.Execute(ApduCommand(0x00, 0xA4, 0x00, 0x0C, {0x3F, 0x00}, 0x00));
                      },
                      &message),
                  -13);
        EXPECT_EQ(message, "Card has been removed.");
        EXPECT_FALSE(card.IsCardPresent());
        EXPECT_EQ(RaisedCode([&] { card.Execute(kGetUid); }), -13);
        card.EndTransaction();

        Rig().InsertCard();
        EXPECT_EQ(RaisedCode([&] { card.Execute(kGetUid); }), -13);
        card.Reconnect();
        EXPECT_EQ(card.Execute(kGetUid).GetStatusWord(), 0x9000);
    }
}

class PlainCardPcscdTest : public Orv::Testing::PcscdTest {
protected:
    Orv::Testing::PcscRigOptions RigOptions() const override {
        return {.profile = "PlainCard", .bridgeArguments = {"--uid", "0102030405"}};
    }
};

TEST_F(PlainCardPcscdTest, PlaysTheChosenProfile) {
    Card card(Context(), Rig().ReaderName());
    EXPECT_EQ(card.GetAtr(), "3B80800101");
    EXPECT_EQ(card.Execute(kGetUid).GetData(), (ByteVector{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal::WinSCard
