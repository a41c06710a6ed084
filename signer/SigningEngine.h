// The signing engine: OpenSSL's "pkcs11" engine over our PKCS#11 module. It signs with the private key that
// a PKCS#11 URI names; when the token needs its PIN, the engine asks the PIN prompt given for that use.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/SecretBytes.h"

typedef struct engine_st ENGINE;

namespace Orv::Middleware::Signer {

// Asks the user for a PIN; none when the user cancelled.
using PinPrompt = std::function<std::optional<Terminal::SecretBytes>()>;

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
    std::optional<Terminal::SecretBytes> pin;
    bool asked = false;
    bool cancelled = false;
    bool lengthRefused = false;  // the PIN was not of a length the token takes: it never reached the card
};

class SigningEngine {
public:
    // Loads the engine and checks that it starts over the module; null when either step fails.
    static std::shared_ptr<SigningEngine> Load(const std::string& modulePath);
    ~SigningEngine();
    SigningEngine(const SigningEngine&) = delete;
    SigningEngine& operator=(const SigningEngine&) = delete;

    const std::string& GetModulePath() const { return modulePath_; }

    // One use of the module at a time: hold this around Sign and around any other use of the module in the
    // process (Sign starts and ends the module's state; the engine keeps the PIN prompt of the current use).
    std::unique_lock<std::mutex> LockForUse() { return std::unique_lock<std::mutex>(useMutex_); }

    // Opens the key the URI names and signs `data` with it: hashed with `digest`, RSA PKCS #1 v1.5. The PIN
    // is asked through the session when the token wants it. Each use runs on a PKCS#11 context of its own
    // that ends with it: no session, log-in or slot list is kept from one use to the next, so a card taken
    // out and put back since the last use is met as it is now. Result: 0 with the signature; -21 the user
    // cancelled the prompt; -6 the card refused the PIN (wrong, of a length it does not take, or blocked);
    // -34 the key is not there (no card, another card, the card taken out during the use, or the card no
    // longer reachable); -1 any other failure of the signing step, and a card that is there but fails.
    int Sign(const std::string& uri, PinPromptSession& session, const EVP_MD* digest,
             const Terminal::ByteVector& data, Terminal::ByteVector& signature);

private:
    SigningEngine(ENGINE* engine, std::string modulePath)
        : engine_(engine), modulePath_(std::move(modulePath)) {}
    ENGINE* engine_;
    std::string modulePath_;
    std::mutex useMutex_;
};

}  // namespace Orv::Middleware::Signer
