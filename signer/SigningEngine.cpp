// OpenSSL's engine interface is deprecated in OpenSSL 3 but is what the "pkcs11" engine offers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "signer/SigningEngine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include <cstring>

namespace Orv::Middleware::Signer {

namespace {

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
            const int result = UI_set_result(ui, uis, text.c_str()) == 0 ? 1 : 0;
            OPENSSL_cleanse(text.data(), text.size());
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
    if (ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", modulePath.c_str(), 0) != 1 ||
        ENGINE_init(engine) != 1) {
        ENGINE_free(engine);
        ERR_clear_error();
        return nullptr;
    }
    return std::shared_ptr<SigningEngine>(new SigningEngine(engine, modulePath));
}

SigningEngine::~SigningEngine() {
    ENGINE_finish(engine_);
    ENGINE_free(engine_);
}

int SigningEngine::LoadPrivateKey(const std::string& uri, PinPromptSession& state, EvpPkeyPtr& key) {
    // The engine asks the PIN of a key that wants it for every use at signing time, through the interface
    // set on the engine itself: point it at this session's prompt.
    ENGINE_ctrl_cmd(engine_, "SET_USER_INTERFACE", 0, PinMethod(), nullptr, 0);
    ENGINE_ctrl_cmd(engine_, "SET_CALLBACK_DATA", 0, &state, nullptr, 0);
    key.reset(ENGINE_load_private_key(engine_, uri.c_str(), PinMethod(), &state));
    ERR_clear_error();
    if (key) return 0;
    if (state.cancelled) return -21;
    if (state.asked) return -6;
    return -34;
}

}  // namespace Orv::Middleware::Signer
