// The scripted PC/SC behaves as pcsc-lite does where later tests rely on it: reader lists, status changes,
// and resets and removals seen by the other connections.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/FakePcsc.h"

namespace Orv::Middleware::Platform::Testing {
namespace {

class FakePcscTest : public ::testing::Test {
protected:
    FakePcscTest() { Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context); }

    SCARDHANDLE Connect(const char* reader) {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        EXPECT_EQ(Pcsc().Connect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        return handle;
    }

    LONG Transmit(SCARDHANDLE handle) {
        const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        BYTE reply[258];
        DWORD length = sizeof reply;
        return Pcsc().Transmit(handle, Pcsc().T1Pci, command, sizeof command, nullptr, reply, &length);
    }

    FakePcsc pcsc;
    SCARDCONTEXT context = 0;
};

TEST_F(FakePcscTest, ListsReadersInMemoryThatMustBeFreed) {
    char* multi = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    EXPECT_EQ(Pcsc().ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length),
              SCARD_E_NO_READERS_AVAILABLE);

    pcsc.AddReader("A");
    pcsc.AddReader("Reader B");
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(Pcsc().ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(multi, length), std::string("A\0Reader B\0\0", 12));
    EXPECT_EQ(pcsc.OutstandingAllocations(), 1u);
    EXPECT_EQ(Pcsc().FreeMemory(context, multi), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.OutstandingAllocations(), 0u);

    length = 0;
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

    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_E_TIMEOUT);

    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    ASSERT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    // The upper 16 bits count the reader's card events, as pcsc-lite's do.
    EXPECT_EQ(state.dwEventState, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED | (1u << 16)));
    EXPECT_EQ(state.cbAtr, 2u);
    pcsc.RemoveCard("A");
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(Pcsc().GetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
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

    ASSERT_EQ(Pcsc().Reconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(second), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_W_RESET_CARD);
    EXPECT_EQ(Transmit(first), SCARD_W_RESET_CARD) << "until it reconnects";
    ASSERT_EQ(Pcsc().Reconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_S_SUCCESS);

    pcsc.RemoveCard("A");
    pcsc.InsertCard("A", {.atr = {0x3B, 0x00}});
    EXPECT_EQ(Transmit(first), SCARD_W_REMOVED_CARD);
    DWORD state = 0;
    EXPECT_EQ(Pcsc().Status(second, nullptr, nullptr, &state, nullptr, nullptr, nullptr),
              SCARD_W_REMOVED_CARD);
    ASSERT_EQ(Pcsc().Reconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_S_SUCCESS);
    EXPECT_EQ(Pcsc().Disconnect(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(first), SCARD_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace Orv::Middleware::Platform::Testing
