// The signing engine: OpenSSL's "pkcs11" engine over our PKCS#11 module. It opens the private key that a
// PKCS#11 URI names; when the token needs its PIN, the engine asks the PIN prompt given for that key.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "terminal/OpenSslAlgorithms.h"

typedef struct engine_st ENGINE;

namespace Orv::Middleware::Signer {

// Asks the user for a PIN; none when the user cancelled.
using PinPrompt = std::function<std::optional<Terminal::OpenSsl::SecretBytes>()>;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The PIN exchange of one key use: asked at most once, and its answer given again when the engine asks once
// more (at signing, for a key that wants its PIN for every use). Keep it alive until the signature is made;
// the PIN is wiped with it.
struct PinPromptSession {
    explicit PinPromptSession(PinPrompt promptFunction) : prompt(std::move(promptFunction)) {}
    PinPrompt prompt;
    std::optional<Terminal::OpenSsl::SecretBytes> pin;
    bool asked = false;
    bool cancelled = false;
};

class SigningEngine {
public:
    // Loads and initialises the engine over the module; null when either step fails.
    static std::shared_ptr<SigningEngine> Load(const std::string& modulePath);
    ~SigningEngine();
    SigningEngine(const SigningEngine&) = delete;
    SigningEngine& operator=(const SigningEngine&) = delete;

    const std::string& GetModulePath() const { return modulePath_; }

    // One key use at a time: hold this from opening the key until its signature is made (the engine keeps
    // the PIN prompt of the current use).
    std::unique_lock<std::mutex> LockForUse() { return std::unique_lock<std::mutex>(useMutex_); }

    // Opens the key. Result code: 0 with the key; -21 when the user cancelled the prompt; -6 when a PIN was
    // given and the key could still not be opened (the token refused the PIN); -34 when the key is not there.
    int LoadPrivateKey(const std::string& uri, PinPromptSession& session, EvpPkeyPtr& key);

private:
    SigningEngine(ENGINE* engine, std::string modulePath)
        : engine_(engine), modulePath_(std::move(modulePath)) {}
    ENGINE* engine_;
    std::string modulePath_;
    std::mutex useMutex_;
};

}  // namespace Orv::Middleware::Signer
