// The platform's stand-in for "the smart-card provider opens the key of a container": a certificate that the
// propagation host put into a user's store names its key by the smart-card provider and a container
// "<hex card id>/<certificate file suffix>/<PIN reference>". The key is the private key with the suffix as
// its id on the present card's token that holds that very certificate, reached through our PKCS#11 module;
// this finds it and names it by an RFC 7512 PKCS#11 URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"

namespace Orv::Middleware::Platform {

// The provider name in the key-provider information of propagated card certificates.
inline constexpr const char* kSmartCardProviderName = "Microsoft Base Smart Card Crypto Provider";

struct SmartCardContainer {
    std::string hexCardId;   // 32 upper-case hexadecimal digits
    std::uint8_t keyId = 0;  // the certificate file suffix, as one byte
    std::string pinReference;
};

// Reads a container name of the form above; none for any other form.
std::optional<SmartCardContainer> ParseSmartCardContainer(const std::string& containerName);

// The PKCS#11 URI ("pkcs11:model=...;manufacturer=...;serial=...;token=...;id=%XX;type=private") of the key
// behind a store certificate, when its provider is the smart-card provider and a token of the module at
// `modulePath` now holds that certificate under the container's key id; none otherwise (no card present, a
// certificate of another card, a module that cannot be loaded). A search that initialises the module
// finalises it again when it finds no key; with a key found, the module stays initialised for the use that
// follows, which ends it.
std::optional<std::string> FindSmartCardKeyUri(const std::string& modulePath, const KeyProviderInfo& info,
                                               const std::vector<std::uint8_t>& certificateDer);

// Percent-encodes a PKCS#11 URI attribute value (RFC 7512: everything but unreserved characters).
std::string EncodePkcs11UriValue(const std::string& value);

}  // namespace Orv::Middleware::Platform
