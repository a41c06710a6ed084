// A card that misbehaves once, at any command of the road to a signature, must not cost the process a token:
// after one clean retry both tokens of the card sign again, without a new C_Initialize or a re-inserted card.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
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
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kReader = "Reader 0";
// The two tokens of the national eID card: the identification key set ("02") and the signature key set
// ("01").
struct Token {
    CK_SLOT_ID slot;
    const char* pin;
};
const Token kTokens[] = {{1, Sim::Profiles::kDefaultPin02}, {2, Sim::Profiles::kDefaultPin01}};

const Bytes kDigestInfo = [] {
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i) info.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return info;
}();

// The road of one signature on a token, step by step; stops at the first call that fails and answers it.
CK_RV SignOn(const Token& token) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    const std::string pin = token.pin;
    rv = C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                 pin.size());
    CK_OBJECT_HANDLE key = 0;
    if (rv == CKR_OK) {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search{CKA_CLASS, &privateClass, sizeof(privateClass)};
        CK_ULONG found = 0;
        if (C_FindObjectsInit(session, &search, 1) != CKR_OK ||
            C_FindObjects(session, &key, 1, &found) != CKR_OK || C_FindObjectsFinal(session) != CKR_OK ||
            found != 1)
            rv = CKR_KEY_HANDLE_INVALID;
    }
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (rv == CKR_OK) rv = C_SignInit(session, &mechanism, key);
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE alwaysAuthenticate{CKA_ALWAYS_AUTHENTICATE, &always, sizeof(always)};
    if (rv == CKR_OK) rv = C_GetAttributeValue(session, key, &alwaysAuthenticate, 1);
    if (rv == CKR_OK && always == CK_TRUE)
        rv = C_Login(session, CKU_CONTEXT_SPECIFIC,
                     reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    Bytes signature(256);
    CK_ULONG length = signature.size();
    if (rv == CKR_OK)
        rv = C_Sign(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                    signature.data(), &length);
    if (rv == CKR_OK) {
        // The card's signature checks out with the token's public key (the object after the certificate).
        rv = C_VerifyInit(session, &mechanism, key - 1);
        if (rv == CKR_OK)
            rv = C_Verify(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                          signature.data(), length);
    }
    C_CloseSession(session);
    return rv;
}

std::vector<CK_SLOT_ID> TokenSlots() {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(slots, slots + count);
}

class TokenRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc.AddReader(kReader);
        Sim::InsertSimulatedCard(pcsc, kReader, card);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Puts the card back when a fault took it out, as a holder would.
    void PutCardBack() {
        card.ClearFaults();
        if (card.IsPresent()) return;
        card.Insert();
        Sim::InsertSimulatedCard(pcsc, kReader, card);
    }

    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
};

TEST_F(TokenRecoveryTest, AFaultAtAnyCommandOfTheRoadToASignatureLeavesEveryTokenUsable) {
    struct Fault {
        const char* name;
        void (*inject)(Sim::SimulatedCard&, std::size_t);
    };
    const Fault faults[] = {
        {"reset", [](Sim::SimulatedCard& c, std::size_t n) { c.ResetAt(n); }},
        {"6F00", [](Sim::SimulatedCard& c, std::size_t n) { c.AnswerAt(n, 0x6F00); }},
        {"removal", [](Sim::SimulatedCard& c, std::size_t n) { c.RemoveAt(n); }},
    };
    for (const Token& disturbed : kTokens) {
        // The undisturbed road: how many commands it sends.
        card.ClearTrace();
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(SignOn(disturbed), CKR_OK);
        const std::size_t commands = card.Trace().size();
        ASSERT_GT(commands, 10u);
        C_Finalize(nullptr);

        for (const Fault& fault : faults) {
            for (std::size_t n = 1; n <= commands; ++n) {
                SCOPED_TRACE(std::string(fault.name) + " at command " + std::to_string(n) + " on slot " +
                             std::to_string(disturbed.slot));
                fault.inject(card, n);
                const CK_RV initialized = C_Initialize(nullptr);
                if (initialized == CKR_OK) SignOn(disturbed);
                PutCardBack();

                // One clean retry of what failed; then every token signs, the first call on each being its
                // C_OpenSession, and the slot list shows both.
                if (initialized != CKR_OK) {
                    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
                }
                for (const Token& token : kTokens) EXPECT_EQ(SignOn(token), CKR_OK) << "slot " << token.slot;
                EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
                ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
            }
        }
    }
}

// The slot list after a card went and came back between two calls shows its tokens at the first call.
TEST_F(TokenRecoveryTest, ACardPutBackBetweenTwoCallsIsListedAtTheFirstCall) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    card.Remove();
    pcsc.RemoveCard(kReader);
    PutCardBack();
    EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID) << "the card that left took it";
    for (const Token& token : kTokens) EXPECT_EQ(SignOn(token), CKR_OK) << "slot " << token.slot;
}

// A card that fails every exchange while the module starts and is first asked for its tokens (another
// program using it, a card in trouble), and then recovers, shows both tokens without being inserted again.
TEST(TokenRecoveryStartUpTest, ACardThatFailedItsLooksAtStartUpShowsBothTokensOnceItRecovers) {
    Testing::ManualModuleClock clock;
    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
    bool failing = true;
    Platform::Testing::FakeCard troubled = Sim::MakeFakeCard(card);
    troubled.transmit = [&failing, simulated = troubled.transmit](const Bytes& command) {
        return failing ? Platform::Testing::FakeTransmitResult{{0x6F, 0x00}} : simulated(command);
    };
    pcsc.AddReader(kReader);
    pcsc.InsertCard(kReader, troubled);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    for (int call = 0; call < 3; ++call) EXPECT_EQ(TokenSlots(), std::vector<CK_SLOT_ID>{1});
    failing = false;
    // After the pause that follows the failed looks, the card is looked at again: a program waiting for slot
    // events learns of the second token, and the slot list shows it.
    clock.Advance(std::chrono::milliseconds(500));
    auto waiting = std::async(std::launch::async, [] {
        CK_SLOT_ID changed = 0;
        const CK_RV rv = C_WaitForSlotEvent(0, &changed, nullptr);
        return std::make_pair(rv, changed);
    });
    const bool told = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(told) << "the waiter was not told of the second token";
    if (!told) C_Finalize(nullptr);  // ends the wait
    EXPECT_EQ(waiting.get(), std::make_pair(CK_RV{CKR_OK}, CK_SLOT_ID{2}));
    if (!told) return;
    EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    for (const Token& token : kTokens) EXPECT_EQ(SignOn(token), CKR_OK) << "slot " << token.slot;
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

// A card whose answer settled that it carries one token only (no PIN 01 on this card) is not asked again.
TEST(TokenRecoveryDecidedTest, ACardThatAnsweredItHasNoSecondKeySetIsNotAskedAgain) {
    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::NalCorporateCard()};
    pcsc.AddReader(kReader);
    Sim::InsertSimulatedCard(pcsc, kReader, card);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    card.ClearTrace();
    EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{1}));
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(card.Trace().empty());
    C_Finalize(nullptr);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
