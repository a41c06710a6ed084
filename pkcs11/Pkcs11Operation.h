// The state of one cryptographic operation of a session (signing, verification, decryption, encryption or a
// digest): its own copy of the mechanism, the collected parts, a result not yet handed out and the key.
#pragma once

#include <cstdint>
#include <memory>

#include "pkcs11/PinCache.h"
#include "pkcs11/Pkcs11.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Pkcs11 {

class Pkcs11Object;

// Whether the mechanism can take its data in parts (C_*Update): the digests can, RSA mechanisms cannot.
inline bool HasMultiPartForm(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_MD5 || mechanism == CKM_SHA_1 || mechanism == CKM_SHA256 ||
           mechanism == CKM_SHA384 || mechanism == CKM_SHA512;
}

struct Pkcs11Operation {
    static constexpr std::uint8_t None = 0;
    static constexpr std::uint8_t Initialised = 1;
    static constexpr std::uint8_t Collecting = 2;

    std::uint8_t state = None;
    CK_MECHANISM_TYPE mechanism = 0;
    Terminal::ByteVector parameter;
    Terminal::ByteVector data;
    // May hold deciphered data: wiped whenever it is dropped.
    Terminal::ByteVector result;
    std::shared_ptr<Pkcs11Object> key;
    // The PIN given with a context-specific log-in for this one operation, for a key that needs a log-in for
    // each use; encrypted like the slot's PIN, and gone when the operation ends or the key was used.
    PinCache contextPin;

    Pkcs11Operation() = default;
    Pkcs11Operation(const Pkcs11Operation&) = delete;
    Pkcs11Operation& operator=(const Pkcs11Operation&) = delete;
    ~Pkcs11Operation() { End(); }

    void Start(const CK_MECHANISM& newMechanism, std::shared_ptr<Pkcs11Object> newKey);
    void End();
    // Ends the operation and answers rv: the common way out of a failed call.
    CK_RV EndWith(CK_RV rv) {
        End();
        return rv;
    }
};

}  // namespace Orv::Middleware::Pkcs11
