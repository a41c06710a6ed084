// Opening a session reads the card's certificates and keys; a card reset or a passing card error at any one
// command of that must never leave a session, or a later one, with fewer objects than the card holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

namespace Sim = Orv::CardSim;

constexpr const char* kReader = "Reader 0";
constexpr CK_SLOT_ID kSlot = 1;

class SessionFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc.AddReader(kReader);
        Sim::InsertSimulatedCard(pcsc, kReader, card);
    }

    // Objects of a new session, private ones included (found after login), or -1 when the session could not
    // be opened. Faults are cleared once the session is open.
    int OpenAndCount(CK_RV& rv) {
        CK_SESSION_HANDLE session = 0;
        rv = C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        card.ClearFaults();
        if (rv != CKR_OK) return -1;
        const std::string pin = Sim::Profiles::kDefaultPin02;
        EXPECT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                          pin.size()),
                  CKR_OK);
        EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE handles[32];
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, handles, 32, &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(C_Logout(session), CKR_OK);
        EXPECT_EQ(C_CloseSession(session), CKR_OK);
        return static_cast<int>(count);
    }

    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
};

TEST_F(SessionFaultTest, FaultAtAnyCommandOfASessionOpeningLosesNoObject) {
    // An undisturbed opening, on a module that has not read the card yet: its objects and its commands.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(C_GetSlotInfo(kSlot, &slotInfo), CKR_OK);
    card.ClearTrace();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    const std::size_t commands = card.Trace().size();
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    CK_RV rv = CKR_OK;
    const int objects = OpenAndCount(rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(objects, 3) << "certificate, public and private key";
    ASSERT_GT(commands, 0u);
    C_Finalize(nullptr);

    struct Fault {
        const char* name;
        void (*inject)(Sim::SimulatedCard&, std::size_t);
    };
    const Fault faults[] = {
        {"reset", [](Sim::SimulatedCard& c, std::size_t n) { c.ResetAt(n); }},
        {"6F00", [](Sim::SimulatedCard& c, std::size_t n) { c.AnswerAt(n, 0x6F00); }},
    };
    for (const Fault& fault : faults) {
        for (std::size_t n = 1; n <= commands; ++n) {
            SCOPED_TRACE(std::string(fault.name) + " at command " + std::to_string(n));
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
            ASSERT_EQ(C_GetSlotInfo(kSlot, &slotInfo), CKR_OK);
            fault.inject(card, n);
            const int disturbed = OpenAndCount(rv);
            if (rv == CKR_OK) {
                EXPECT_EQ(disturbed, objects) << "a session opened shows every object";
            }
            EXPECT_EQ(OpenAndCount(rv), objects) << "nothing of the disturbed read was kept";
            EXPECT_EQ(rv, CKR_OK);
            C_Finalize(nullptr);
        }
    }
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
