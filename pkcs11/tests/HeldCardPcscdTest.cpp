// The module against a private pcscd while another program holds the card: once it lets go, the card shows
// both its tokens without being inserted again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/Pkcs11.h"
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

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
