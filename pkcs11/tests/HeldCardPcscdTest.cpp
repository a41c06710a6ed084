// The module against a private pcscd while another program holds the card: once it lets go, the card shows
// both its tokens without being inserted again; and a card put in place of one whose second key set kept
// failing waits for that key set on its own account.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "pkcs11/tests/ManualModuleClock.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> TokenLabels() {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return {"(no slot list)"};
    std::vector<std::string> labels;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (C_GetTokenInfo(slots[i], &info) != CKR_OK) {
            labels.push_back("(no token info)");
            continue;
        }
        std::string label(reinterpret_cast<const char*>(info.label), sizeof(info.label));
        labels.push_back(label.substr(0, label.find_last_not_of(' ') + 1));
    }
    return labels;
}

// The slots with a token, asking the card nothing.
std::vector<CK_SLOT_ID> TokenSlots() {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return {};
    return std::vector<CK_SLOT_ID>(slots, slots + count);
}

const std::vector<std::string> kBothTokens = {"ORV eID Card (Identification)", "ORV eID Card (Signature)"};

class HeldCardPcscdTest : public Orv::Testing::PcscdTest {
protected:
    void TearDown() override {
        C_Finalize(nullptr);
        if (held != 0) SCardDisconnect(held, SCARD_LEAVE_CARD);
        PcscdTest::TearDown();
    }

    Terminal::Testing::TestKeyFile keys;
    SCARDHANDLE held = 0;
};

TEST_F(HeldCardPcscdTest, BothTokensAreListedOnceAProgramThatHeldTheCardAtStartUpLetsGo) {
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(Context(), Rig().ReaderName().c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                           &held, &protocol),
              SCARD_S_SUCCESS);
    // The module starts and is asked for its tokens while the card cannot be read.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8];
    for (int call = 0; call < 2; ++call) {
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    }

    ASSERT_EQ(SCardDisconnect(held, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    held = 0;
    // A program asking now and then, as a browser does, sees the second token come within a few seconds.
    std::vector<std::string> labels;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((labels = TokenLabels()) != kBothTokens && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(labels, kBothTokens);
}

// A card whose second key set fails to be read for a passing fault (6F00 to its applet status) is looked at
// less and less often, up to twice a minute. Another card put in its place is a new insertion with a wait of
// its own: its second token comes as soon as its own looks allow, not after the pause the card before it had
// earned. The swap is seen by the first look after it, which is the retry of the card that left; the new card
// fails its first looks too.
TEST_F(HeldCardPcscdTest, ACardPutInPlaceOfALongFailingOneShowsItsSecondTokenOnItsOwnPause) {
    Testing::ManualModuleClock clock;
    Rig().BridgeCommand("answer-ins 81 6F00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Nine failed looks: the next one is half a minute away.
    for (int look = 0; look < 8; ++look) {
        clock.Advance(std::chrono::seconds(30));
        EXPECT_EQ(TokenSlots(), std::vector<CK_SLOT_ID>{1});
    }

    Rig().RemoveCard();
    Rig().InsertCard();
    clock.Advance(std::chrono::seconds(30));
    EXPECT_EQ(TokenSlots(), std::vector<CK_SLOT_ID>{1});

    // Once the new card answers, the pause its own two failed looks earned is all it waits.
    Rig().BridgeCommand("clear-faults");
    clock.Advance(std::chrono::milliseconds(500));
    EXPECT_EQ(TokenLabels(), kBothTokens);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
