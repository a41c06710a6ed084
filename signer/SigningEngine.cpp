// OpenSSL's engine interface is deprecated in OpenSSL 3 but is what the "pkcs11" engine offers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "signer/SigningEngine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer {

namespace {

constexpr int kInternal = -1;
constexpr int kPinRefused = -6;
constexpr int kCancelled = -21;
constexpr int kNoKey = -34;

// The library name under which the engine files the return values of the module's functions (as reason).
constexpr const char* kModuleErrorLibrary = "PKCS#11 module";

// Why a key use failed, from what the engine filed: the module's answer decides, and is taken from the error
// queue, which is left empty. Only a PIN the card refused is a wrong PIN; a card or key that is not there (or
// no longer: taken out while the prompt was open or during the log-in) is a missing key, and so is a card the
// module can no longer reach (the PC/SC service stopped or restarted while the prompt was open), whether the
// engine logs in while it loads the key or when it signs. A card that is there but fails (a broken secure
// channel, an answer without diagnosis) is a failure of its own, never a missing key.
int FailureCode(const PinPromptSession& session, int otherwise) {
    int code = otherwise;
    bool decided = false;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        const char* library = ERR_lib_error_string(error);
        if (decided || library == nullptr || std::strcmp(library, kModuleErrorLibrary) != 0) continue;
        switch (static_cast<CK_RV>(ERR_GET_REASON(error))) {
            case CKR_PIN_INCORRECT:
            case CKR_PIN_INVALID:
            case CKR_PIN_LEN_RANGE:
            case CKR_PIN_LOCKED:
                code = kPinRefused;
                decided = true;
                break;
            case CKR_DEVICE_ERROR:
                code = kInternal;
                decided = true;
                break;
            case CKR_TOKEN_NOT_PRESENT:
            case CKR_TOKEN_NOT_RECOGNIZED:
            case CKR_DEVICE_REMOVED:
            case CKR_SESSION_HANDLE_INVALID:
            case CKR_SESSION_CLOSED:
            case CKR_SLOT_ID_INVALID:
            case CKR_KEY_HANDLE_INVALID:
            case CKR_OBJECT_HANDLE_INVALID:
                code = kNoKey;
                decided = true;
                break;
            default:
                break;
        }
    }
    // A prompt the user closed ends the use whatever the module said afterwards.
    if (session.cancelled) return kCancelled;
    return session.lengthRefused ? kPinRefused : code;
}

int ReadPin(UI* ui, UI_STRING* uis) {
    auto* state = static_cast<PinPromptSession*>(UI_get0_user_data(ui));
    if (state == nullptr || !state->prompt) return 0;
    switch (UI_get_string_type(uis)) {
        case UIT_PROMPT:
        case UIT_VERIFY: {
            if (!state->asked) {
                state->asked = true;
                state->pin = state->prompt();
                if (!state->pin) state->cancelled = true;
            }
            if (!state->pin) return -1;
            std::string text(reinterpret_cast<const char*>(state->pin->Get().data()), state->pin->size());
            // Refused when its length is outside the token's limits, which the engine asks with the prompt.
            const int result = UI_set_result(ui, uis, text.c_str()) == 0 ? 1 : 0;
            OPENSSL_cleanse(text.data(), text.size());
            if (result == 0) state->lengthRefused = true;
            return result;
        }
        default:
            return 1;
    }
}

UI_METHOD* PinMethod() {
    static UI_METHOD* method = []() {
        UI_METHOD* m = UI_create_method("Signer PIN prompt");
        UI_method_set_reader(m, ReadPin);
        return m;
    }();
    return method;
}

}  // namespace

std::shared_ptr<SigningEngine> SigningEngine::Load(const std::string& modulePath) {
    ENGINE_load_dynamic();
    ENGINE* engine = ENGINE_by_id("pkcs11");
    if (engine == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // Started once to see that it can be; each use starts it again (Sign).
    if (ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", modulePath.c_str(), 0) != 1 ||
        ENGINE_init(engine) != 1) {
        ENGINE_free(engine);
        ERR_clear_error();
        return nullptr;
    }
    ENGINE_finish(engine);
    return std::shared_ptr<SigningEngine>(new SigningEngine(engine, modulePath));
}

SigningEngine::~SigningEngine() { ENGINE_free(engine_); }

int SigningEngine::Sign(const std::string& uri, PinPromptSession& session, const EVP_MD* digest,
                        const Terminal::ByteVector& data, Terminal::ByteVector& signature) {
    ERR_clear_error();
    // The engine's PKCS#11 context lives from the first ENGINE_init to the last ENGINE_finish: this use holds
    // the only one, so the context (its slots, sessions and log-in) ends with the use. A context kept
    // across uses would hold sessions the module closed when the card was taken out.
    if (ENGINE_init(engine_) != 1) {
        ERR_clear_error();
        return kNoKey;
    }
    struct Finish {
        ENGINE* engine;
        ~Finish() {
            ENGINE_finish(engine);
            ERR_clear_error();
        }
    } finish{engine_};

    // The engine asks the PIN of a key that wants it for every use at signing time, through the interface
    // set on the engine itself: point it at this session's prompt.
    ENGINE_ctrl_cmd(engine_, "SET_USER_INTERFACE", 0, PinMethod(), nullptr, 0);
    ENGINE_ctrl_cmd(engine_, "SET_CALLBACK_DATA", 0, &session, nullptr, 0);
    const EvpPkeyPtr key(ENGINE_load_private_key(engine_, uri.c_str(), PinMethod(), &session));
    if (!key) return FailureCode(session, kNoKey);
    ERR_clear_error();
    const int result = SignWithPrivateKey(key.get(), digest, data, signature,
                                          [&session]() { return FailureCode(session, kInternal); });
    // The engine hands out the key it keeps in its context, tied to the engine by a reference of its own;
    // that reference would keep the context (and its sessions) alive past this use. Untie it.
    EVP_PKEY_set1_engine(key.get(), nullptr);
    return result;
}

}  // namespace Orv::Middleware::Signer
