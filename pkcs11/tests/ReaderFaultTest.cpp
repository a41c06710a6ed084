// One reader that fails its card, or is busy with it, must not hold up the module: a card that keeps failing
// in its reader is given up quickly each time and looked at again only after growing pauses, and the calls
// that need no card answer while another thread works on one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "pkcs11/tests/ManualModuleClock.h"
#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

namespace Sim = Orv::CardSim;
using Platform::Testing::Bytes;
using Platform::Testing::FakeCard;
using Platform::Testing::FakePcsc;
using Platform::Testing::FakeTransmitResult;
using Platform::Testing::PcscFunction;
using Clock = std::chrono::steady_clock;

constexpr const char* kReader = "Reader 0";
// Far above what a call costs that waits for nothing, far below the second a call cost that waited for the
// reader to settle.
constexpr auto kNoWait = std::chrono::milliseconds(500);

std::vector<CK_SLOT_ID> TokenSlots() {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(slots, slots + count);
}

template <typename Call>
Clock::duration TimeOf(Call&& call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// The ways a reader fails the card in it while the card stays in: every exchange breaks off.
struct ReaderFault {
    const char* name;
    LONG result;  // the exchange's PC/SC failure; success: the reply is cut short instead
};
const ReaderFault kReaderFaults[] = {
    {"not transacted", SCARD_E_NOT_TRANSACTED},
    {"communication error", SCARD_F_COMM_ERROR},
    {"reply without a status word", SCARD_S_SUCCESS},
};

TEST(ReaderFaultTest, AReaderThatFailsTheCardInItCostsNoWaitAndIsLookedAtAgainOnlyAfterGrowingPauses) {
    for (const ReaderFault& fault : kReaderFaults) {
        SCOPED_TRACE(fault.name);
        Testing::ManualModuleClock clock;
        Terminal::Testing::TestKeyFile keys;
        FakePcsc pcsc;
        Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
        pcsc.AddReader(kReader);
        FakeCard failing = Sim::MakeFakeCard(card);
        if (fault.result == SCARD_S_SUCCESS)
            failing.transmit = [](const Bytes&) { return FakeTransmitResult{{0x6F}}; };
        else
            for (int i = 0; i < 200; ++i) pcsc.Script(PcscFunction::Transmit, {.result = fault.result});
        pcsc.InsertCard(kReader, failing);

        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // The card is in: its reader's slot lists it, though nothing can be read from it.
        for (int call = 1; call <= 6; ++call) {
            SCOPED_TRACE("slot list " + std::to_string(call));
            std::vector<CK_SLOT_ID> slots;
            EXPECT_LT(TimeOf([&] { slots = TokenSlots(); }), kNoWait);
            EXPECT_EQ(slots, std::vector<CK_SLOT_ID>{1});
        }
        CK_SESSION_HANDLE session = 0;
        CK_RV opened = CKR_OK;
        EXPECT_LT(TimeOf([&] { opened = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }),
                  kNoWait);
        EXPECT_EQ(opened, CKR_FUNCTION_FAILED);

        // The second key set has had its look at the insertion and one retry: until the pause after them is
        // over, slot lists leave the card alone. Each pause is longer than the one before.
        std::size_t exchanges = pcsc.CallCount(PcscFunction::Transmit);
        TokenSlots();
        TokenSlots();
        EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), exchanges);
        for (const auto pause : {500, 1000, 2000}) {
            SCOPED_TRACE("pause of " + std::to_string(pause) + " ms");
            clock.Advance(std::chrono::milliseconds(pause - 1));
            TokenSlots();
            EXPECT_EQ(pcsc.CallCount(PcscFunction::Transmit), exchanges)
                << "looked at before the pause ended";
            clock.Advance(std::chrono::milliseconds(1));
            EXPECT_EQ(TokenSlots(), std::vector<CK_SLOT_ID>{1});
            EXPECT_GT(pcsc.CallCount(PcscFunction::Transmit), exchanges) << "not looked at after the pause";
            exchanges = pcsc.CallCount(PcscFunction::Transmit);
        }
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
}

// Holds every exchange with the card until it is opened, and tells when one is held.
class Gate {
public:
    void Close() {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    void Open() {
        std::lock_guard guard(lock_);
        closed_ = false;
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock guard(lock_);
        held_ = closed_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !closed_; });
    }
    bool WaitUntilHeld(std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return held_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

TEST(ReaderFaultTest, CallsThatNeedNoCardAnswerWhileAnotherThreadWaitsForOne) {
    Terminal::Testing::TestKeyFile keys;
    FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
    Gate gate;
    pcsc.AddReader(kReader);
    FakeCard gated = Sim::MakeFakeCard(card);
    gated.transmit = [&gate, simulated = gated.transmit](const Bytes& command) {
        gate.Pass();
        return simulated(command);
    };
    pcsc.InsertCard(kReader, gated);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{1, 2}));

    gate.Close();
    auto opening = std::async(std::launch::async, [] {
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) C_CloseSession(session);
        return rv;
    });
    // However the test ends, the held exchange goes on, so that the opening thread can end.
    struct Opener {
        Gate& gate;
        ~Opener() { gate.Open(); }
    } opener{gate};
    ASSERT_TRUE(gate.WaitUntilHeld(std::chrono::seconds(30)));

    struct Answers {
        CK_RV info, slotInfo, freeSlotInfo, list, unsupported;
        CK_INFO library{};
        CK_SLOT_INFO slot{}, freeSlot{};
    };
    auto answering = std::async(std::launch::async, [] {
        Answers a{};
        a.info = C_GetInfo(&a.library);
        a.slotInfo = C_GetSlotInfo(1, &a.slot);
        a.freeSlotInfo = C_GetSlotInfo(3, &a.freeSlot);
        CK_FUNCTION_LIST_PTR functions = nullptr;
        a.list = C_GetFunctionList(&functions);
        a.unsupported = C_InitToken(1, nullptr, 0, nullptr);
        return a;
    });
    const bool answered = answering.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    gate.Open();
    EXPECT_TRUE(answered) << "the calls waited for the card";
    const Answers a = answering.get();
    EXPECT_EQ(opening.get(), CKR_OK);

    EXPECT_EQ(a.info, CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.library.libraryDescription), 32),
              "ORV eID Middleware PKCS11       ");
    // The bound slot shows its reader and the card it last saw; the free one is a virtual slot.
    EXPECT_EQ(a.slotInfo, CKR_OK);
    EXPECT_EQ(a.slot.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.slot.slotDescription), std::strlen(kReader)),
              kReader);
    EXPECT_EQ(a.freeSlotInfo, CKR_OK);
    EXPECT_EQ(a.freeSlot.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    EXPECT_EQ(a.list, CKR_OK);
    EXPECT_EQ(a.unsupported, CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
