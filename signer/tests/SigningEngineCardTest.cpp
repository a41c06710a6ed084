// The signing engine over our PKCS#11 module and the simulated card behind a private pcscd: what a use
// answers when the user types a PIN, cancels, takes the card out (before a use, between uses, while the PIN
// prompt is open, or during the log-in), or when the card fails at the log-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/SmartCardKeyProvider.h"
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

// The module's function list, from the same loaded file the engine and the key search use.
CK_FUNCTION_LIST_PTR Module() {
    void* handle = ::dlopen(ORV_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto getFunctionList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK) return nullptr;
    return functions;
}

// The DER of the certificate with id 02 (the signature key's) as a token of the card lists it.
ByteVector SignatureCertificate() {
    CK_FUNCTION_LIST_PTR module = Module();
    if (module == nullptr || module->C_Initialize(nullptr) != CKR_OK) return {};
    ByteVector der;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (module->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count && der.empty(); ++i) {
            CK_SESSION_HANDLE session = 0;
            if (module->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                continue;
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_BYTE id = 0x02;
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                     {CKA_ID, &id, 1}};
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG found = 0;
            if (module->C_FindObjectsInit(session, search, 2) == CKR_OK) {
                module->C_FindObjects(session, &object, 1, &found);
                module->C_FindObjectsFinal(session);
            }
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            if (found == 1 && module->C_GetAttributeValue(session, object, &value, 1) == CKR_OK) {
                der.resize(value.ulValueLen);
                value.pValue = der.data();
                if (module->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) der.clear();
            }
            module->C_CloseSession(session);
        }
    }
    module->C_Finalize(nullptr);
    return der;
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

    // What a request of the Signer does with the card certificate it was given: find the key behind the
    // store entry, then sign with it.
    int SignAsARequest(
        const ByteVector& certificate,
        const std::function<std::optional<SecretBytes>()>& prompt = [] { return Pin(kRightPin); }) {
        Platform::KeyProviderInfo info;
        info.providerName = Platform::kSmartCardProviderName;
        info.containerName = "0123456789ABCDEF0123456789ABCDEF/02/01";
        PinPromptSession session(prompt);
        const ByteVector data = {'d', 'o', 'c'};
        ByteVector signature;
        const auto use = engine_->LockForUse();
        const auto uri = Platform::FindSmartCardKeyUri(ORV_PKCS11_MODULE, info, certificate);
        if (!uri) return -34;
        return engine_->Sign(*uri, session, EVP_sha256(), data, signature);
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

// A search that finds no key (here: no card) leaves the module as it found it, and the first request after
// pcscd stopped and started again finds the key and signs.
TEST_F(SigningEngineCardTest, TheFirstRequestAfterAPcscdRestartSigns) {
    const ByteVector certificate = SignatureCertificate();
    ASSERT_FALSE(certificate.empty()) << "the card lists no certificate with id 02";
    ASSERT_EQ(SignAsARequest(certificate), 0);

    Rig().RemoveCard();
    EXPECT_EQ(SignAsARequest(certificate), -34);
    CK_FUNCTION_LIST_PTR module = Module();
    ASSERT_NE(module, nullptr);
    const CK_RV initialized = module->C_Initialize(nullptr);
    EXPECT_EQ(initialized, static_cast<CK_RV>(CKR_OK))
        << "a search that found nothing left the module running";
    if (initialized == CKR_OK) module->C_Finalize(nullptr);

    Rig().InsertCard();
    Rig().RestartPcscd();
    EXPECT_EQ(SignAsARequest(certificate), 0);
}

// The card lost while the PIN prompt is open, by the PC/SC service stopping and starting again or by the card
// being taken out, is a missing key each time (never another failure), and the next request signs.
TEST_F(SigningEngineCardTest, ACardLostAtThePinPromptIsAMissingKeyEachTime) {
    const ByteVector certificate = SignatureCertificate();
    ASSERT_FALSE(certificate.empty()) << "the card lists no certificate with id 02";
    struct Case {
        const char* what;
        std::function<void()> atPrompt;
        std::function<void()> after;
    };
    const Case cases[] = {
        {"pcscd restarted at the prompt", [this] { Rig().RestartPcscd(); }, [] {}},
        {"card taken out at the prompt", [this] { Rig().RemoveCard(); }, [this] { Rig().InsertCard(); }},
    };
    for (const Case& c : cases) {
        for (int round = 1; round <= 5; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            int asked = 0;
            EXPECT_EQ(SignAsARequest(certificate,
                                     [&] {
                                         ++asked;
                                         c.atPrompt();
                                         return Pin(kRightPin);
                                     }),
                      -34);
            EXPECT_EQ(asked, 1);
            c.after();
            EXPECT_EQ(SignAsARequest(certificate), 0) << "the next request does not sign";
        }
    }
}

// The card taken out at a command of the log-in that follows the PIN prompt (the module meets it in the
// middle of its card commands, not before them) is a missing key, at each of the log-in's first commands.
TEST_F(SigningEngineCardTest, ACardPulledDuringTheLogInIsAMissingKey) {
    const ByteVector certificate = SignatureCertificate();
    ASSERT_FALSE(certificate.empty()) << "the card lists no certificate with id 02";
    for (int command = 1; command <= 4; ++command) {
        SCOPED_TRACE("card pulled at command " + std::to_string(command) + " after the prompt");
        EXPECT_EQ(SignAsARequest(certificate,
                                 [&] {
                                     Rig().BridgeCommand("remove-at " + std::to_string(command));
                                     return Pin(kRightPin);
                                 }),
                  -34);
        Rig().BridgeCommand("clear-faults");
        Rig().InsertCard();
        EXPECT_EQ(SignAsARequest(certificate), 0) << "the next request does not sign";
    }
}

// A card that stays in but fails at the log-in (an answer without diagnosis to the PIN's verification, or to
// the secure channel's authentication) is a failure of the signing step, never a missing key; the next
// request signs once the card answers again.
TEST_F(SigningEngineCardTest, ACardThatIsInButFailsAtTheLogInIsAGeneralFailure) {
    const ByteVector certificate = SignatureCertificate();
    ASSERT_FALSE(certificate.empty()) << "the card lists no certificate with id 02";
    const struct {
        const char* what;
        const char* fault;
    } cases[] = {
        {"VERIFY answered 6F00", "answer-ins 20 6F00"},
        {"the secure channel's authentication answered 6F00", "answer-ins 82 6F00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SignAsARequest(certificate,
                                 [&] {
                                     Rig().BridgeCommand(c.fault);
                                     return Pin(kRightPin);
                                 }),
                  -1);
        Rig().BridgeCommand("clear-faults");
        EXPECT_EQ(SignAsARequest(certificate), 0) << "the next request does not sign";
    }
}

}  // namespace
}  // namespace Orv::Middleware::Signer
