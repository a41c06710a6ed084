// The signing engine over our PKCS#11 module and the simulated card behind a private pcscd: what a use
// answers when the user types a PIN, cancels, or takes the card out (before a use, between uses, or while the
// PIN prompt is open).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>

#include "signer/SigningEngine.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Signer {
namespace {

using Terminal::ByteVector;
using Terminal::SecretBytes;

// The signature key of the national eID card, guarded by PIN 01 ("1234", a test value).
constexpr const char* kSignatureKey = "pkcs11:token=ORV%20eID%20Card%20%28Signature%29;id=%02;type=private";
constexpr const char* kRightPin = "1234";

std::optional<SecretBytes> Pin(const std::string& text) {
    return SecretBytes(ByteVector(text.begin(), text.end()));
}

class SigningEngineCardTest : public Orv::Testing::PcscdTest {
protected:
    void SetUp() override {
        PcscdTest::SetUp();
        if (IsSkipped()) return;
        engine_ = SigningEngine::Load(ORV_PKCS11_MODULE);
        ASSERT_TRUE(engine_);
    }

    // One use of the key with this prompt; counts the prompts.
    int Sign(const std::function<std::optional<SecretBytes>()>& prompt) {
        PinPromptSession session([&]() {
            ++prompts_;
            return prompt();
        });
        const ByteVector data = {'d', 'o', 'c'};
        ByteVector signature;
        const auto use = engine_->LockForUse();
        const int result = engine_->Sign(kSignatureKey, session, EVP_sha256(), data, signature);
        EXPECT_EQ(result == 0, signature.size() == 256) << "a 2048-bit signature exactly when signed";
        return result;
    }
    int SignWith(const std::string& pin) {
        return Sign([pin]() { return Pin(pin); });
    }

    Middleware::Terminal::Testing::TestKeyFile keys_;
    std::shared_ptr<SigningEngine> engine_;
    int prompts_ = 0;
};

TEST_F(SigningEngineCardTest, TheNextUseSignsAfterTheCardWasTakenOutAndPutBack) {
    ASSERT_EQ(SignWith(kRightPin), 0);
    Rig().RemoveCard();
    Rig().InsertCard();
    EXPECT_EQ(SignWith(kRightPin), 0);
    // And again, with the card replaced while nothing used it.
    Rig().RemoveCard();
    EXPECT_EQ(SignWith(kRightPin), -34) << "no card: the key is not there";
    Rig().InsertCard();
    EXPECT_EQ(SignWith(kRightPin), 0);
}

// Only a PIN the card refused is a wrong PIN; a card that leaves while the prompt is open is a missing key.
TEST_F(SigningEngineCardTest, EachAnswerAtThePinPromptHasItsOwnResult) {
    struct Case {
        const char* what;
        std::function<std::optional<SecretBytes>()> prompt;
        int result;
    };
    const Case cases[] = {
        {"wrong PIN", [] { return Pin("9999"); }, -6},
        {"PIN shorter than the card takes", [] { return Pin("12"); }, -6},
        {"cancelled", [] { return std::nullopt; }, -21},
        {"right PIN after the refused ones", [] { return Pin(kRightPin); }, 0},
        {"card taken out at the prompt",
         [this] {
             Rig().RemoveCard();
             return Pin(kRightPin);
         },
         -34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompts_ = 0;
        EXPECT_EQ(Sign(c.prompt), c.result);
        EXPECT_EQ(prompts_, 1) << "the user is asked once per use";
    }
    Rig().InsertCard();
    EXPECT_EQ(SignWith(kRightPin), 0);
}

}  // namespace
}  // namespace Orv::Middleware::Signer
