// The scripted PC/SC behaves as pcsc-lite does where later tests rely on it: reader lists, status changes,
// and resets and removals seen by the other connections.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/testing/FakePcsc.h"

namespace Orv::Middleware::Platform::Testing {
namespace {

// Each test gets a fresh fixture, so readers, cards and event counts start anew. Tests script the
// hardware through pcsc and observe the effects through the function table that Pcsc() returns.
class FakePcscTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so pcsc already exists and the context stored
    // here is not overwritten by the default 0.
    FakePcscTest() { Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context); }

    SCARDHANDLE Connect(const char* reader) {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns a handle. After a failed connect the test therefore carries on
        // with whatever the handle holds.
        EXPECT_EQ(Pcsc().Connect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        return handle;
    }

    LONG Transmit(SCARDHANDLE handle) {
        const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        BYTE reply[258];
        // The length is both input and output, the buffer's capacity going in, so it is set anew
        // for every call. Callers get only the return code; the reply bytes are dropped.
        DWORD length = sizeof reply;
        return Pcsc().Transmit(handle, Pcsc().T1Pci, command, sizeof command, nullptr, reply, &length);
    }

    FakePcsc pcsc;
    SCARDCONTEXT context = 0;
};

TEST_F(FakePcscTest, ListsReadersInMemoryThatMustBeFreed) {
    char* multi = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the buffer argument is really the address of a char pointer, which
    // explains the cast.
    EXPECT_EQ(Pcsc().ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length),
              SCARD_E_NO_READERS_AVAILABLE);

    pcsc.AddReader("A");
    pcsc.AddReader("Reader B");
    // The length is overwritten with the size of the list on success, so the request to allocate
    // has to be set again before each call.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(Pcsc().ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length),
              SCARD_S_SUCCESS);
    // The list is a multi-string: "A" and its terminator take 2 characters, "Reader B" and its
    // terminator 9, and the closing terminator 1, which makes 12. Both strings are built with
    // explicit lengths, as otherwise they would end at the first null.
    EXPECT_EQ(std::string(multi, length), std::string("A\0Reader B\0\0", 12));
    EXPECT_EQ(pcsc.OutstandingAllocations(), 1u);
    EXPECT_EQ(Pcsc().FreeMemory(context, multi), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.OutstandingAllocations(), 0u);

    length = 0;
    // A null buffer asks only for the size needed, so there is nothing to free afterwards.
    EXPECT_EQ(Pcsc().ListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, 12u);
}

TEST_F(FakePcscTest, ReportsStatusChangesAgainstTheCallersState) {
    pcsc.AddReader("A");
    SCARD_READERSTATE state{};
    state.szReader = "A";
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

    // Handing the reported state back marks it as known. With nothing new and a time-out of 0, the
    // call reports a time-out rather than success.
    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_E_TIMEOUT);

    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    // The caller's state still says empty with a count of 0, so the inserted card is a difference
    // and the call succeeds.
    ASSERT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    // The upper 16 bits count the reader's card events, as pcsc-lite's do.
    EXPECT_EQ(state.dwEventState, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED | (1u << 16)));
    EXPECT_EQ(state.cbAtr, 2u);
    pcsc.RemoveCard("A");
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    // The first insertion made the count 1; the removal and the second insertion bring it to 3.
    // The card looks the same as before, so only the count reveals that it was away.
    EXPECT_EQ(state.dwEventState >> 16, 3u);

    state.szReader = "nobody";
    EXPECT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_E_UNKNOWN_READER);
}

TEST_F(FakePcscTest, OtherConnectionsSeeAResetOrARemovalUntilTheyReconnect) {
    pcsc.AddReader("A");
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    const SCARDHANDLE first = Connect("A");
    const SCARDHANDLE second = Connect("A");
    DWORD protocol = 0;

    // The second connection performs the reset, so its own handle stays usable while the first one
    // has to learn of it.
    ASSERT_EQ(Pcsc().Reconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(second), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_W_RESET_CARD);
    EXPECT_EQ(Transmit(first), SCARD_W_RESET_CARD) << "until it reconnects";
    // SCARD_LEAVE_CARD acknowledges the reset without causing another, which would in turn disturb
    // the second connection.
    ASSERT_EQ(Pcsc().Reconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_S_SUCCESS);

    pcsc.RemoveCard("A");
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    // A card with the same ATR is back in the reader, yet both handles belong to the earlier
    // insertion and report the removal, through Transmit as well as Status.
    EXPECT_EQ(Transmit(first), SCARD_W_REMOVED_CARD);
    DWORD state = 0;
    EXPECT_EQ(Pcsc().Status(second, nullptr, nullptr, &state, nullptr, nullptr, nullptr),
              SCARD_W_REMOVED_CARD);
    ASSERT_EQ(Pcsc().Reconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_S_SUCCESS);
    EXPECT_EQ(Pcsc().Disconnect(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // A disconnected handle is reported as invalid, which differs from a live handle whose card
    // has gone.
    EXPECT_EQ(Transmit(first), SCARD_E_INVALID_HANDLE);
}

// Status carries the reader's event count as pcsc-lite's does. A card pulled unnoticed breaks the exchanges
// off while the reader still shows it for the given looks; a look that waits notices the removal at once.
TEST_F(FakePcscTest, APulledCardIsNoticedAfterItsLooksOrByAWait) {
    pcsc.AddReader("A");
    const auto status = [](SCARDHANDLE handle, DWORD& state) {
        return Pcsc().Status(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr);
    };
    // The default current state, unaware, makes the call answer at once with what the reader
    // shows. The changed flag is masked out so that results compare as plain state plus event
    // count.
    const auto look = [&](DWORD timeout, DWORD current = SCARD_STATE_UNAWARE) {
        SCARD_READERSTATE record{};
        record.szReader = "A";
        record.dwCurrentState = current;
        const LONG rv = Pcsc().GetStatusChange(context, timeout, &record, 1);
        return std::make_pair(rv, record.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
    };
    // Both passes use the same reader, so the event count keeps rising between them. That is why
    // the expectations are relative to the count read at the start of a pass and not fixed
    // numbers.
    for (const bool waitForIt : {false, true}) {
        SCOPED_TRACE(waitForIt ? "noticed by a wait" : "noticed after its looks");
        pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
        const SCARDHANDLE handle = Connect("A");
        DWORD state = 0;
        ASSERT_EQ(status(handle, state), SCARD_S_SUCCESS);
        const DWORD events = state >> 16;
        // The low 16 bits carry the state flags and the high 16 the event count, so each half is
        // checked separately.
        EXPECT_EQ(state & 0xFFFF, static_cast<DWORD>(SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC));
        EXPECT_EQ(look(0).second >> 16, events);

        // The card stays visible for two looks. The Status call below uses the first, and the
        // zero-time-out look in the else branch the second; the look after that shows the reader
        // empty with the count one higher.
        pcsc.PullCard("A", 2);
        EXPECT_EQ(Transmit(handle), SCARD_E_NOT_TRANSACTED);
        EXPECT_EQ(status(handle, state), SCARD_S_SUCCESS);
        EXPECT_EQ(state >> 16, events) << "the first look still shows the card";
        if (waitForIt) {
            // A caller's state with an event count in it is told of the events since.
            const auto [rv, now] = look(1000, SCARD_STATE_PRESENT | events << 16);
            EXPECT_EQ(rv, SCARD_S_SUCCESS);
            EXPECT_EQ(now, static_cast<DWORD>(SCARD_STATE_EMPTY | (events + 1) << 16));
        } else {
            EXPECT_EQ(look(0).second,
                      static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | events << 16));
            EXPECT_EQ(look(0).second, static_cast<DWORD>(SCARD_STATE_EMPTY | (events + 1) << 16));
        }
        // Once the removal has been noticed, the error changes from a broken exchange to a removed
        // card. Disconnecting the handle still succeeds.
        EXPECT_EQ(Transmit(handle), SCARD_W_REMOVED_CARD);
        EXPECT_EQ(Pcsc().Disconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }

    // Nothing changes: a wait ends at once with the time-out.
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    // The state shown now includes the current event count, so passing it back leaves no
    // difference to report.
    const DWORD shown = look(0).second;
    EXPECT_EQ(look(1000, shown).first, SCARD_E_TIMEOUT);
}

}  // namespace
}  // namespace Orv::Middleware::Platform::Testing
