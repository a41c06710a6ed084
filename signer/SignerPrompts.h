// What the signer asks the user while it serves a request: which certificate to sign with, and the card's
// PIN. The program answers on its GUI thread; the service calls from a connection thread and waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"
#include "terminal/SecretBytes.h"

namespace Orv::Middleware::Signer {

class ISignerPrompts {
public:
    virtual ~ISignerPrompts() = default;
    // Shows the offered certificates (possibly none) under the title and text; the index of the chosen one,
    // or none when the user closed the dialog without a choice.
    virtual std::optional<std::size_t> SelectCertificate(
        const std::string& title, const std::string& text,
        const std::vector<std::shared_ptr<Platform::StoreCertificate>>& offered) = 0;
    // Asks the PIN that opens the key of the certificate with this subject; none when cancelled.
    virtual std::optional<Terminal::SecretBytes> AskPin(const std::string& subject) = 0;
};

}  // namespace Orv::Middleware::Signer
