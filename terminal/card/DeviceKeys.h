// The built-in device key pairs of the card classes (the DevUser pair behind a type-4 secure channel). They
// are deployment secrets and never part of the code: each process reads them from a protected key file when a
// channel is opened.
//
// Where the key file is (the first that is set wins):
//   1. the environment variable ORV_DEVICE_KEY_FILE (tests and installations that keep settings elsewhere);
//   2. the value DeviceKeyFile in section [SecureChannel] of the module settings file (the module's own path
//      with ".cfg" appended).
//
// The key file is an INI file with one section per key set and two keys of 32 hexadecimal digits each:
//   [OrvEidCard]
//   DevUserEnc = 00112233445566778899AABBCCDDEEFF
//   DevUserMac = ...
// Key sets: OrvEidCard, OrvEidHealthCard, NalCorporateCard, TovCorporateCard (also used by PevCorporateCard).
//
// The file must be a regular file owned by root or by the user the process runs as, with no access for others
// and no write access for its group; anything else is refused, so keys never come from a file others could
// read or plant. The path itself
// must not be a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "terminal/OpenSslAlgorithms.h"

namespace Orv::Middleware::Terminal {

inline constexpr char DeviceKeyFileEnvironmentVariable[] = "ORV_DEVICE_KEY_FILE";
inline constexpr char DeviceKeyFileSettingsSection[] = "SecureChannel";
inline constexpr char DeviceKeyFileSettingsKey[] = "DeviceKeyFile";

// One two-key 3DES pair: 16-byte encryption key and 16-byte MAC key, wiped when the pair goes.
struct DeviceKeyPair {
    OpenSsl::SecretBytes encryptionKey;
    OpenSsl::SecretBytes macKey;
};

// The key file's path from the settings above. None set: TerminalException (-11) naming both settings.
std::string GetDeviceKeyFilePath();

// Reads the DevUser pair of a key set from the key file. Every problem (no setting, a missing, unreadable or
// unprotected file, a missing or malformed key) is TerminalException (-11) with a message that names it; key
// values never appear in a message.
DeviceKeyPair LoadDevUserKeyPair(std::string_view keySet);

// Reads one further secret of the key file (for example [Signer] TlsKeyPassword) with the same checks on the
// file; none when the section holds no such key. Problems with the file are TerminalException (-11).
std::optional<OpenSsl::SecretBytes> LoadKeyFileValue(std::string_view section, std::string_view key);

}  // namespace Orv::Middleware::Terminal
