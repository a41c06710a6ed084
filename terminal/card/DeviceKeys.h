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
//   DevPersoEnc = ...          the personalisation key set the configuration script writes (reference 10)
//   DevPersoMac = ...
// A long value may continue on indented lines (the parser reads at most 200 characters a line).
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

#include "terminal/SecretBytes.h"

namespace Orv::Middleware::Terminal {

inline constexpr char DeviceKeyFileEnvironmentVariable[] = "ORV_DEVICE_KEY_FILE";
inline constexpr char DeviceKeyFileSettingsSection[] = "SecureChannel";
inline constexpr char DeviceKeyFileSettingsKey[] = "DeviceKeyFile";

// One two-key 3DES pair: 16-byte encryption key and 16-byte MAC key, wiped when the pair goes.
struct DeviceKeyPair {
    SecretBytes encryptionKey;
    SecretBytes macKey;
};

// The key file's path from the settings above. None set: TerminalException (-11) naming both settings.
std::string GetDeviceKeyFilePath();

// Reads one value of the key file: hexadecimal text, as bytes. The configuration scripts' deployment values
// live there too (key sets DevPersoEnc/DevPersoMac, default PINs, initial keys). Every problem is
// TerminalException (-11) naming the value, the section and the file; values never appear in a message.
SecretBytes LoadDeploymentSecret(std::string_view section, std::string_view name);
// The same for a value a deployment may leave out: nothing when the file does not hold it.
std::optional<SecretBytes> LoadOptionalDeploymentSecret(std::string_view section, std::string_view name);

// Reads the pair <pairName>Enc / <pairName>Mac (16 bytes each) of a key set: "DevUser", "DevPerso", ...
DeviceKeyPair LoadDeviceKeyPair(std::string_view keySet, std::string_view pairName);

// Reads the DevUser pair of a key set from the key file. Every problem (no setting, a missing, unreadable or
// unprotected file, a missing or malformed key) is TerminalException (-11) with a message that names it; key
// values never appear in a message.
// The pairs read are kept: the file is read again only when it changed (another file at the path, another
// size, modification or status-change time).
DeviceKeyPair LoadDevUserKeyPair(std::string_view keySet);

// For tests: how often the key file was read (parsed) in this process.
std::size_t DeviceKeyFileReadCount();

// Reads one further secret of the key file as text (for example [Signer] TlsKeyPassword) with the same checks
// on the file; none when the section holds no such key. Problems with the file are TerminalException (-11).
std::optional<SecretBytes> LoadKeyFileValue(std::string_view section, std::string_view key);

}  // namespace Orv::Middleware::Terminal
