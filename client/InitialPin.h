// The client side of online activation's secrets: the digest of the activation code sent to the service and
// the decryption of the initial PIN the service answers with. The key is derived from the activation's data
// each time and never stored; every intermediate buffer is wiped.
#pragma once

#include <QString>
#include <string>

namespace Orv::Middleware::Client {

// Standard Base64 (RFC 4648 alphabet). Decoding stops at the first "=" or at the first character outside the
// alphabet; a final group of two or three characters gives one or two bytes, a single left-over character
// gives nothing.
std::string DecodeBase64(const std::string& text);

// The value sent with exec_card2: lower-case hex of SHA-512 over the code in the local 8-bit encoding.
QString ActivationCodeDigest(const QString& code);

// The initial PIN: AES-256-ECB over the first block of the Base64 value, keyed with the 32 lower-case hex
// characters of MD5(oib + cardNumber + code); every zero byte of the result is dropped. Bytes after the first
// block are kept as they came. A value shorter than one block raises TerminalException (-4).
std::string DecryptInitialPin(const std::string& oib, const std::string& cardNumber, const std::string& code,
                              const std::string& encryptedValue);

}  // namespace Orv::Middleware::Client
