// Starting and ending an operation.
#include "pkcs11/Pkcs11Operation.h"

#include <openssl/crypto.h>

#include "pkcs11/Pkcs11Object.h"

namespace Orv::Middleware::Pkcs11 {

// Resets an operation before each new start and copies the mechanism parameter, so the caller's
// memory is not needed after the call.
void Pkcs11Operation::Start(const CK_MECHANISM& newMechanism, std::shared_ptr<Pkcs11Object> newKey) {
    End();
    mechanism = newMechanism.mechanism;
    if (newMechanism.pParameter != nullptr && newMechanism.ulParameterLen != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(newMechanism.pParameter);
        parameter.assign(bytes, bytes + newMechanism.ulParameterLen);
    }
    key = std::move(newKey);
    state = Initialised;
}

void Pkcs11Operation::End() {
    // Wiping must come before clear(), which sets the size to zero but leaves the old bytes in
    // memory. Calling End twice does no harm.
    if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    mechanism = 0;
    parameter.clear();
    data.clear();
    result.clear();
    key.reset();
    contextPin.Clear();
    state = None;
}

}  // namespace Orv::Middleware::Pkcs11
