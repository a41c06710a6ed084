// The PC/SC card connection against the scripted PC/SC: wire form, result mapping, resets, removals and
// retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/FakePcsc.h"
#include "terminal/TerminalException.h"
#include "terminal/winscard/Card.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

using Platform::Pcsc;
using Platform::Testing::Bytes;
using Platform::Testing::FakeCard;
using Platform::Testing::FakePcsc;
using Platform::Testing::FakeTransmitResult;
using Platform::Testing::PcscCall;
using Platform::Testing::PcscFunction;
using Platform::Testing::ScriptedResult;

constexpr char kReader[] = "Reader 0";

using Terminal::Testing::Raised;

class CardTest : public ::testing::Test {
protected:
    CardTest() {
        pcsc.AddReader(kReader);
        InsertCard();
        Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    }

    // A card that answers `reply`, and leaves during the exchange when `pullDuringExchange` says so (the
    // service noticing after that many looks).
    void InsertCard() {
        pcsc.InsertCard(kReader, FakeCard{.atr = {0x3B, 0x8A, 0x80, 0x01}, .transmit = [this](const Bytes&) {
                                              if (pullDuringExchange >= 0) {
                                                  pcsc.PullCard(kReader, pullDuringExchange);
                                                  pullDuringExchange = -1;
                                              }
                                              return FakeTransmitResult{reply};
                                          }});
    }

    std::unique_ptr<Card> Connect() { return std::make_unique<Card>(context, kReader); }

    static ApduCommand ReadBinary() { return ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00); }

    FakePcsc pcsc;
    SCARDCONTEXT context = 0;
    Bytes reply{0x90, 0x00};
    int pullDuringExchange = -1;
};

TEST_F(CardTest, ConnectsSharedWithT1AndKeepsTheAtrAsUpperCaseHex) {
    auto card = Connect();
    const auto connects = pcsc.Calls(PcscFunction::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].reader, kReader);
    EXPECT_EQ(connects[0].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(connects[0].protocols, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(card->GetAtr(), "3B8A8001");
    EXPECT_EQ(card->GetReaderName(), kReader);
    EXPECT_EQ(card->GetMaxDataSize(), 255);
}

TEST_F(CardTest, SendsLcOnlyWithDataAndLeAlways) {
    struct Case {
        ApduCommand command;
        Bytes wire;
    };
    const Case cases[] = {
        {ApduCommand(0x00, 0xA4, 0x04, 0x00, Bytes{0xA0, 0x00, 0x01}, 0x00),
         {0x00, 0xA4, 0x04, 0x00, 0x03, 0xA0, 0x00, 0x01, 0x00}},
        {ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00), {0x00, 0xB0, 0x00, 0x00, 0x00}},
        {ApduCommand(0x00, 0xD6, 0x00, 0x10, Bytes{0x55}, 0x00), {0x00, 0xD6, 0x00, 0x10, 0x01, 0x55, 0x00}},
        {ApduCommand(0x80, 0x26, 0x00, 0x00, 0x08), {0x80, 0x26, 0x00, 0x00, 0x08}},
    };
    auto card = Connect();
    for (const Case& c : cases) {
        pcsc.ClearCalls();
        card->Execute(c.command);
        const auto sent = pcsc.Calls(PcscFunction::Transmit);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].sent, c.wire);
        EXPECT_EQ(sent[0].pci, Pcsc().T1Pci);
    }
}

TEST_F(CardTest, RefusesDataThatOneLengthByteCannotCarry) {
    auto card = Connect();
    const auto e = Raised([&] { card->Execute(ApduCommand(0x00, 0xD6, 0, 0, Bytes(256, 0xAA), 0)); });
    EXPECT_EQ(e.GetCode(), -4);
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), 0u);
}

TEST_F(CardTest, SplitsTheReplyIntoDataAndStatusWord) {
    auto card = Connect();
    reply = {0x90, 0x00};
    auto response = card->Execute(ReadBinary());
    EXPECT_EQ(response.GetStatusWord(), 0x9000);
    EXPECT_TRUE(response.GetData().empty());

    reply = {0x01, 0x02, 0x03, 0x04, 0x6A, 0x82};
    response = card->Execute(ReadBinary());
    EXPECT_EQ(response.GetStatusWord(), 0x6A82);
    EXPECT_EQ(response.GetData(), (Bytes{0x01, 0x02, 0x03, 0x04}));

    for (const Bytes& tooShort : {Bytes{}, Bytes{0x90}}) {
        reply = tooShort;
        const auto e = Raised([&] { card->Execute(ReadBinary()); });
        EXPECT_EQ(e.GetCode(), -5);
        EXPECT_NE(e.GetMessage().find("too short"), std::string::npos);
    }
}

TEST_F(CardTest, UsesTheProtocolTheStatusReports) {
    pcsc.Script(PcscFunction::Connect, {.protocol = SCARD_PROTOCOL_T0});
    auto card = Connect();
    card->Execute(ReadBinary());
    EXPECT_EQ(pcsc.Calls(PcscFunction::Transmit).at(0).pci, Pcsc().T0Pci);

    pcsc.Script(PcscFunction::Status, {.protocol = SCARD_PROTOCOL_RAW});
    card->Reconnect();
    pcsc.ClearCalls();
    const auto e = Raised([&] { card->Execute(ReadBinary()); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage(), "Protocol not supported.");
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), 0u);
}

TEST_F(CardTest, ResetRaisesMinus10AfterReconnectingWithoutResettingTheCard) {
    auto card = Connect();
    pcsc.Script(PcscFunction::Transmit, {.result = SCARD_W_RESET_CARD});
    const auto e = Raised([&] { card->Execute(ReadBinary()); });
    EXPECT_EQ(e.GetCode(), -10);
    EXPECT_EQ(e.GetMessage(), "Card connection has been reset.");
    EXPECT_EQ(e.GetDetail(), "");
    const auto reconnects = pcsc.Calls(PcscFunction::Reconnect);
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0].disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(reconnects[0].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(reconnects[0].protocols, static_cast<DWORD>(SCARD_PROTOCOL_T1));

    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000);
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 1u);
}

// A card gone, and a reader gone (one the service does not know, or a handle it no longer knows), are a
// removal at once, whatever the reader says of a card in it now.
TEST_F(CardTest, EveryRemovalCodeRaisesMinus13AndLeavesTheObjectDisconnected) {
    const LONG removalCodes[] = {SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD, SCARD_E_UNKNOWN_READER,
                                 SCARD_E_INVALID_HANDLE};
    for (LONG code : removalCodes) {
        SCOPED_TRACE(static_cast<std::int32_t>(code));
        auto card = Connect();
        pcsc.Script(PcscFunction::Transmit, {.result = code});
        auto e = Raised([&] { card->Execute(ReadBinary()); });
        EXPECT_EQ(e.GetCode(), -13);
        EXPECT_EQ(e.GetMessage(), "Card has been removed.");
        EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";

        pcsc.ClearCalls();
        EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
        EXPECT_EQ(Raised([&] { card->BeginTransaction(); }).GetCode(), -13);
        card->EndTransaction();
        EXPECT_FALSE(card->IsCardPresent());
        EXPECT_TRUE(pcsc.Calls().empty());
    }
}

TEST_F(CardTest, OtherResultsRaiseMinus1WithTheSignedCode) {
    pcsc.Script(PcscFunction::Connect, {.result = SCARD_E_SHARING_VIOLATION});
    const auto e = Raised([&] { Connect(); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage(), "Unable to perform action on card. Error -2146435061.");
    EXPECT_EQ(e.GetDetail(), "");
}

// pcsc-lite fails an exchange with a card pulled in the middle of it as SCARD_E_NOT_TRANSACTED; when the
// reader then says the card is gone, the caller hears of a removal, from any call that fails so.
TEST_F(CardTest, AGeneralFailureWhileTheReaderSaysTheCardIsGoneIsARemoval) {
    struct Case {
        const char* name;
        PcscFunction function;
        std::function<void(Card&)> call;
    };
    const Case cases[] = {
        {"transmit", PcscFunction::Transmit, [](Card& card) { card.Execute(ReadBinary()); }},
        {"transaction", PcscFunction::BeginTransaction, [](Card& card) { card.BeginTransaction(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = Connect();
        pcsc.RemoveCard(kReader);
        pcsc.Script(c.function, {.result = SCARD_E_NOT_TRANSACTED});
        const auto e = Raised([&] { c.call(*card); });
        EXPECT_EQ(e.GetCode(), -13);
        EXPECT_EQ(e.GetMessage(), "Card has been removed.");
        EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";
        card.reset();
        pcsc.InsertCard(kReader, FakeCard{.atr = {0x3B, 0x8A, 0x80, 0x01}, .transmit = [](const Bytes&) {
                                              return FakeTransmitResult{{0x90, 0x00}};
                                          }});
    }

    auto card = Connect();
    pcsc.Script(PcscFunction::Transmit, {.result = SCARD_E_NOT_TRANSACTED});
    const auto e = Raised([&] { card->Execute(ReadBinary()); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage(), "Unable to perform action on card. Error -2146435050.");
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000) << "the connection stays usable";
}

// The ways an exchange breaks off when the card is pulled in the middle of it, and what each gives while the
// card stays in. Each one pulls the card (unless `looks` is negative: the card stays in), the service
// noticing the removal after that many looks at the reader.
struct CutShort {
    const char* name;
    std::function<void(FakePcsc&, Bytes& reply, int& pullDuringExchange, int looks)> inject;
    int codeWithCardIn;
};
const CutShort kCutShort[] = {
    {"not transacted",
     [](FakePcsc& pcsc, Bytes&, int&, int looks) {
         if (looks >= 0)
             pcsc.PullCard(kReader, looks);
         else
             pcsc.Script(PcscFunction::Transmit, {.result = SCARD_E_NOT_TRANSACTED});
     },
     -1},
    {"communication error",
     [](FakePcsc& pcsc, Bytes&, int&, int looks) {
         if (looks >= 0) pcsc.PullCard(kReader, looks);
         pcsc.Script(PcscFunction::Transmit, {.result = SCARD_F_COMM_ERROR});
     },
     -1},
    {"communication data lost",
     [](FakePcsc& pcsc, Bytes&, int&, int looks) {
         if (looks >= 0) pcsc.PullCard(kReader, looks);
         pcsc.Script(PcscFunction::Transmit, {.result = SCARD_E_COMM_DATA_LOST});
     },
     -1},
    {"card unresponsive",
     [](FakePcsc& pcsc, Bytes&, int&, int looks) {
         if (looks >= 0) pcsc.PullCard(kReader, looks);
         pcsc.Script(PcscFunction::Transmit, {.result = SCARD_W_UNRESPONSIVE_CARD});
     },
     -1},
    {"reply without a status word",
     [](FakePcsc&, Bytes& reply, int& pullDuringExchange, int looks) {
         // The card leaves as its reply is cut short.
         reply = {0x90};
         pullDuringExchange = looks;
     },
     -5},
};

// The waits for the reader to change: looks at it with a time-out.
std::size_t Waits(const FakePcsc& pcsc) {
    const auto looks = pcsc.Calls(PcscFunction::GetStatusChange);
    return std::count_if(looks.begin(), looks.end(), [](const PcscCall& c) { return c.timeout != 0; });
}

// pcscd notices a removal a moment after the exchange it broke: the first failure after a whole exchange
// waits, bounded, for the reader to say whether the card left, and hears of a removal as soon as it is
// noticed. Failures that follow failures in a steady reader cost one look each, never a wait.
TEST_F(CardTest, AnExchangeCutShortIsARemovalOnceTheReaderNoticesIt) {
    const struct {
        const char* name;
        int looks;  // -1: the card stays in
    } readers[] = {
        {"removal noticed at once", 0},
        {"removal noticed a moment late", 1},
        {"card still in", -1},
    };
    for (const CutShort& fault : kCutShort) {
        for (const auto& r : readers) {
            SCOPED_TRACE(std::string(fault.name) + ", " + r.name);
            auto card = Connect();
            ASSERT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000);
            pcsc.ClearCalls();
            fault.inject(pcsc, reply, pullDuringExchange, r.looks);
            const bool gone = r.looks >= 0;
            const auto e = Raised([&] { card->Execute(ReadBinary()); });
            EXPECT_EQ(e.GetCode(), gone ? -13 : fault.codeWithCardIn);
            EXPECT_EQ(Waits(pcsc), r.looks == 0 ? 0u : 1u);
            EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), 0u);
            reply = {0x90, 0x00};
            if (gone) {
                EXPECT_EQ(e.GetMessage(), "Card has been removed.");
                EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";
                EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
                card.reset();
                InsertCard();
                continue;
            }
            // A card that keeps failing in a steady reader: one look each time, no wait.
            pcsc.ClearCalls();
            for (int again = 0; again < 3; ++again) {
                fault.inject(pcsc, reply, pullDuringExchange, -1);
                EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), fault.codeWithCardIn);
                reply = {0x90, 0x00};
            }
            EXPECT_EQ(pcsc.CallCount(PcscFunction::GetStatusChange), 3u);
            EXPECT_EQ(Waits(pcsc), 0u);
            // A whole exchange again: the next failure may be a removal, and is waited for once more.
            EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000) << "the connection stays usable";
            pcsc.ClearCalls();
            fault.inject(pcsc, reply, pullDuringExchange, -1);
            EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), fault.codeWithCardIn);
            EXPECT_EQ(Waits(pcsc), 1u);
            reply = {0x90, 0x00};
        }
    }
}

// A reader that fails the card in it from the start (no exchange ever came back whole) costs one look per
// failure and never a wait, however often it is tried.
TEST_F(CardTest, AReaderThatNeverCompletesAnExchangeCostsNoWait) {
    for (const CutShort& fault : kCutShort) {
        SCOPED_TRACE(fault.name);
        auto card = Connect();
        pcsc.ClearCalls();
        for (int attempt = 0; attempt < 3; ++attempt) {
            fault.inject(pcsc, reply, pullDuringExchange, -1);
            EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), fault.codeWithCardIn);
        }
        reply = {0x90, 0x00};
        EXPECT_EQ(pcsc.CallCount(PcscFunction::GetStatusChange), 3u);
        EXPECT_EQ(Waits(pcsc), 0u);
    }
}

// A card pulled during a command that the fake card itself reports (the simulated card's fault injection
// goes this way): the command's caller hears of a removal the service noticed only after the exchange.
TEST_F(CardTest, ACardPulledDuringACommandIsARemovalThoughTheServiceNoticesLate) {
    pcsc.RemoveCard(kReader);
    int commands = 0;
    pcsc.InsertCard(kReader, FakeCard{.atr = {0x3B, 0x8A, 0x80, 0x01}, .transmit = [&](const Bytes&) {
                                          if (++commands < 3) return FakeTransmitResult{{0x90, 0x00}};
                                          return FakeTransmitResult{
                                              .event = Platform::Testing::CardEvent::Pulled,
                                              .unnoticedLooks = 2};
                                      }});
    auto card = Connect();
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000);
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000);
    EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
    EXPECT_FALSE(card->IsCardPresent());
}

TEST_F(CardTest, AFailedConnectClosesTheHandleItOpened) {
    pcsc.Script(PcscFunction::Status, {.result = SCARD_E_SHARING_VIOLATION});
    EXPECT_EQ(Raised([&] { Connect(); }).GetCode(), -1);
    EXPECT_EQ(pcsc.OpenHandleCount(), 0u);
}

TEST_F(CardTest, ConnectRecoversFromAResetSeenByTheStatus) {
    pcsc.Script(PcscFunction::Status, {.result = SCARD_W_RESET_CARD});
    auto card = Connect();
    const auto reconnects = pcsc.Calls(PcscFunction::Reconnect);
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0].disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), 2u);
    EXPECT_EQ(card->GetAtr(), "3B8A8001");
}

TEST_F(CardTest, AnEmptyAtrCausesOneWarmReset) {
    pcsc.Script(PcscFunction::Status, {.atr = Bytes{}});
    auto card = Connect();
    auto reconnects = pcsc.Calls(PcscFunction::Reconnect);
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0].disposition, static_cast<DWORD>(SCARD_RESET_CARD));
    EXPECT_EQ(card->GetAtr(), "3B8A8001");

    pcsc.ClearCalls();
    pcsc.Script(PcscFunction::Status, {.atr = Bytes{}});
    pcsc.Script(PcscFunction::Status, {.atr = Bytes{}});
    auto stillEmpty = Connect();
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Reconnect), 1u);
    EXPECT_EQ(stillEmpty->GetAtr(), "");
}

TEST_F(CardTest, OwnsOnlyTheHandlesItOpens) {
    {
        auto owning = Connect();
        pcsc.ClearCalls();
    }
    auto disconnects = pcsc.Calls(PcscFunction::Disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));

    SCARDHANDLE hostHandle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(Pcsc().Connect(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &hostHandle, &protocol),
              SCARD_S_SUCCESS);
    pcsc.ClearCalls();
    {
        Card borrowed(context, hostHandle);
        EXPECT_EQ(pcsc.CallCount(PcscFunction::Connect), 0u);
        EXPECT_EQ(borrowed.GetReaderName(), kReader);
        EXPECT_EQ(borrowed.GetAtr(), "3B8A8001");
        EXPECT_EQ(borrowed.Execute(ReadBinary()).GetStatusWord(), 0x9000);
    }
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Disconnect), 0u);
    EXPECT_EQ(pcsc.OpenHandleCount(), 1u);
}

TEST_F(CardTest, ReconnectResetsTheCardAndConnectsAnew) {
    auto card = Connect();
    pcsc.ClearCalls();
    card->Reconnect();
    const auto calls = pcsc.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, PcscFunction::Disconnect);
    EXPECT_EQ(calls[0].disposition, static_cast<DWORD>(SCARD_RESET_CARD));
    EXPECT_EQ(calls[1].function, PcscFunction::Connect);

    // After a removal and a new card, Reconnect is the way back.
    pcsc.RemoveCard(kReader);
    EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
    pcsc.InsertCard(kReader, FakeCard{.atr = {0x3B, 0x00}});
    card->Reconnect();
    EXPECT_EQ(card->GetAtr(), "3B00");
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x6D00);
}

TEST_F(CardTest, BeginTransactionWaitsOutAnUnavailableReaderTwice) {
    struct Case {
        std::vector<LONG> results;
        int expectedCode;  // 0: no exception
        std::size_t expectedCalls;
    };
    const Case cases[] = {
        {{SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE}, 0, 3},
        {{SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE}, -13, 3},
        {{SCARD_E_SHARING_VIOLATION}, -1, 1},
        {{SCARD_W_RESET_CARD}, -10, 1},
    };
    for (const Case& c : cases) {
        auto card = Connect();
        pcsc.ClearCalls();
        for (LONG result : c.results) pcsc.Script(PcscFunction::BeginTransaction, {.result = result});
        if (c.expectedCode == 0) {
            EXPECT_NO_THROW(card->BeginTransaction());
        } else {
            EXPECT_EQ(Raised([&] { card->BeginTransaction(); }).GetCode(), c.expectedCode);
        }
        EXPECT_EQ(pcsc.CallCount(PcscFunction::BeginTransaction), c.expectedCalls);
    }
}

// A reader that says it is unavailable during an exchange gets the three looks, 100 ms apart, that a
// transaction's start gives it. The command is never sent again (it may have reached the card); a reader back
// with the same card has only broken the exchange, and a reader that stays away takes the card with it.
TEST_F(CardTest, AReaderUnavailableDuringAnExchangeIsARemovalOnlyWhenItStaysAway) {
    constexpr DWORD kEvents = 1u << 16;  // the fixture's card is the reader's first event
    const struct {
        const char* name;
        std::vector<ScriptedResult> looks;
        int code;
    } cases[] = {
        {"back with the card",
         {{.result = SCARD_E_READER_UNAVAILABLE}, {.state = SCARD_STATE_PRESENT | kEvents}},
         -1},
        {"back without the card",
         {{.state = SCARD_STATE_UNAVAILABLE}, {.state = SCARD_STATE_EMPTY | (2u << 16)}},
         -13},
        {"unavailable at every look",
         {{.result = SCARD_E_READER_UNAVAILABLE},
          {.state = SCARD_STATE_UNAVAILABLE},
          {.result = SCARD_E_READER_UNAVAILABLE}},
         -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = Connect();
        pcsc.ClearCalls();
        pcsc.Script(PcscFunction::Transmit, {.result = SCARD_E_READER_UNAVAILABLE});
        for (const ScriptedResult& look : c.looks) pcsc.Script(PcscFunction::GetStatusChange, look);
        const auto e = Raised([&] { card->Execute(ReadBinary()); });
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), 1u) << "the command is not sent again";
        EXPECT_EQ(pcsc.CallCount(PcscFunction::GetStatusChange), c.looks.size());
        EXPECT_EQ(Waits(pcsc), 0u);
        if (c.code == -1) {
            EXPECT_EQ(e.GetMessage(), "Unable to perform action on card. Error -2146435049.");
            EXPECT_EQ(pcsc.OpenHandleCount(), 1u);
            EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000) << "the connection stays usable";
        } else {
            EXPECT_EQ(e.GetMessage(), "Card has been removed.");
            EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";
            card.reset();
            pcsc.RemoveCard(kReader);
            InsertCard();
        }
    }
}

TEST_F(CardTest, EndTransactionLeavesTheCard) {
    auto card = Connect();
    pcsc.Script(PcscFunction::EndTransaction, {.result = SCARD_E_NOT_TRANSACTED});
    EXPECT_NO_THROW(card->EndTransaction());
    EXPECT_EQ(pcsc.Calls(PcscFunction::EndTransaction).at(0).disposition,
              static_cast<DWORD>(SCARD_LEAVE_CARD));
}

// The presence check takes the reader's state from the service without waiting (a status change with a
// time-out of 0), never from the handle's own status, which pcsc-lite holds back for as long as another
// program keeps a transaction on the card.
TEST_F(CardTest, IsCardPresentAsksTheReaderWithoutWaiting) {
    // The fixture's card is the reader's first event.
    constexpr DWORD kEvents = 1u << 16;
    struct Case {
        const char* name;
        ScriptedResult look;
        bool present;
        bool stillConnected;
    };
    const Case cases[] = {
        {"present", {.state = SCARD_STATE_PRESENT | SCARD_STATE_INUSE | kEvents}, true, true},
        {"present and mute", {.state = SCARD_STATE_PRESENT | SCARD_STATE_MUTE | kEvents}, true, true},
        {"empty", {.state = SCARD_STATE_EMPTY | (2u << 16)}, false, false},
        {"another card since", {.state = SCARD_STATE_PRESENT | (3u << 16)}, false, false},
        {"no readers", {.result = SCARD_E_NO_READERS_AVAILABLE}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = Connect();
        pcsc.ClearCalls();
        pcsc.Script(PcscFunction::GetStatusChange, c.look);
        EXPECT_EQ(card->IsCardPresent(), c.present);
        const auto looks = pcsc.Calls(PcscFunction::GetStatusChange);
        ASSERT_EQ(looks.size(), 1u);
        EXPECT_EQ(looks[0].timeout, 0u);
        EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), 0u);
        pcsc.ClearCalls();
        if (c.stillConnected) {
            EXPECT_NO_THROW(card->Execute(ReadBinary()));
        } else {
            EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
            EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), 0u);
            EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";
        }
    }

    // The modelled reader: a card swapped between two looks is not the card of this handle.
    auto card = Connect();
    EXPECT_TRUE(card->IsCardPresent());
    pcsc.RemoveCard(kReader);
    InsertCard();
    EXPECT_FALSE(card->IsCardPresent());
}

// A reader the service does not list (yet, or any more) is looked at three times, 100 ms apart; then the
// card counts as present. A context the service cannot answer on leaves the handle's own status to decide.
TEST_F(CardTest, IsCardPresentWaitsOutAnUnavailableReaderAndFallsBackToTheHandle) {
    auto card = Connect();
    pcsc.ClearCalls();
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_UNKNOWN_READER});
    pcsc.Script(PcscFunction::GetStatusChange, {.state = SCARD_STATE_UNAVAILABLE});
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_UNKNOWN_READER});
    EXPECT_TRUE(card->IsCardPresent());
    EXPECT_EQ(pcsc.CallCount(PcscFunction::GetStatusChange), 3u);

    pcsc.ClearCalls();
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_INVALID_HANDLE});
    EXPECT_TRUE(card->IsCardPresent());
    EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), 1u);

    // The handle's status keeps its own outcomes: a reset, and a removal.
    pcsc.ResetCard(kReader);
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_NO_SERVICE});
    EXPECT_EQ(Raised([&] { card->IsCardPresent(); }).GetCode(), -10);
    EXPECT_TRUE(card->IsCardPresent());
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_INVALID_HANDLE});
    pcsc.Script(PcscFunction::Status, {.result = SCARD_W_REMOVED_CARD});
    EXPECT_FALSE(card->IsCardPresent());
    EXPECT_EQ(pcsc.OpenHandleCount(), 0u);
}

// A handle whose card is gone, whose PC/SC service stopped, or that a restarted service no longer knows,
// never reaches a card again: the card is not present to it and the handle is closed. A service that is slow
// or a reader that is busy leaves the card present and the connection open.
TEST_F(CardTest, IsCardPresentForgetsAHandleWhoseServiceWentAway) {
    struct Case {
        const char* name;
        std::vector<LONG> statusResults;
        bool present;
    };
    const Case cases[] = {
        {"service gone", {SCARD_E_NO_SERVICE}, false},
        {"service stopped", {SCARD_E_SERVICE_STOPPED}, false},
        {"handle unknown to a restarted service", {SCARD_E_INVALID_HANDLE}, false},
        {"card gone", {SCARD_E_NO_SMARTCARD}, false},
        {"slow service", {SCARD_E_TIMEOUT}, true},
        {"reader busy", {SCARD_E_SHARING_VIOLATION}, true},
        {"reader unavailable three times",
         {SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = Connect();
        pcsc.ClearCalls();
        pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_E_NO_SERVICE});
        for (const LONG result : c.statusResults) pcsc.Script(PcscFunction::Status, {.result = result});
        EXPECT_EQ(card->IsCardPresent(), c.present);
        EXPECT_EQ(pcsc.CallCount(PcscFunction::Status), c.statusResults.size());
        pcsc.ClearCalls();
        if (c.present) {
            EXPECT_EQ(pcsc.OpenHandleCount(), 1u);
            EXPECT_NO_THROW(card->Execute(ReadBinary()));
        } else {
            EXPECT_EQ(pcsc.OpenHandleCount(), 0u) << "the dead handle is closed";
            EXPECT_FALSE(card->IsCardPresent());
            EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
            EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), 0u);
        }
    }
}

// A reset by another program is not the presence check's to see: the next command or transaction on the
// connection hears of it, and the connection goes on.
TEST_F(CardTest, AResetByAnotherProgramIsToldByTheNextCommand) {
    auto card = Connect();
    pcsc.ResetCard(kReader);
    EXPECT_TRUE(card->IsCardPresent());
    EXPECT_EQ(Raised([&] { card->BeginTransaction(); }).GetCode(), -10);
    EXPECT_EQ(pcsc.Calls(PcscFunction::Reconnect).at(0).disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_NO_THROW(card->BeginTransaction());
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x9000);
}

TEST_F(CardTest, TalksToASimulatedCardInProcess) {
    CardSim::SimulatedCard simulated(CardSim::Profiles::OrvEidCard());
    pcsc.RemoveCard(kReader);
    CardSim::InsertSimulatedCard(pcsc, kReader, simulated);
    auto card = Connect();
    EXPECT_EQ(card->GetAtr(), "3BFF1300008131FE450031B9640444ECC17394018082900012");

    const auto uid = card->Execute(ApduCommand(0xFF, 0xCA, 0x00, 0x00, 0x00));
    EXPECT_EQ(uid.GetStatusWord(), 0x9000);
    EXPECT_EQ(uid.GetData(), simulated.Profile().uid);
    EXPECT_EQ(simulated.Trace().back().command, (Bytes{0xFF, 0xCA, 0x00, 0x00, 0x00}));

    simulated.ResetAt(1);
    EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -10);
    EXPECT_EQ(card->Execute(ReadBinary()).GetStatusWord(), 0x6986);  // the master file is no EF

    simulated.RemoveAt(1);
    EXPECT_EQ(Raised([&] { card->Execute(ReadBinary()); }).GetCode(), -13);
    EXPECT_FALSE(card->IsCardPresent());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal::WinSCard
