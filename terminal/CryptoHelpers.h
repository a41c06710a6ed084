// Block padding, the retail MAC of secure messaging (ISO/IEC 9797-1 MAC algorithm 3 with DES, padding method
// 2) and the derivation of the session keys from a key-agreement secret.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

// Padding types of Pad and Unpad.
constexpr std::int32_t PaddingIso9797Method2 = 0;  // 0x80, then 0x00 bytes to the block multiple
constexpr std::int32_t PaddingPkcs7 = 1;           // n bytes of value n, 1 <= n <= block size

// Appends padding in place; always at least one byte. An unknown type: TerminalException (-4, "Invalid
// padding type."); a block size of 0 (or above 255 for PKCS #7): TerminalException (-4, "Invalid block
// size.").
void Pad(ByteVector& buffer, std::int32_t type, std::size_t blockSize);

// Removes padding in place: type 0 cuts the buffer before the last 0x80 byte, type 1 cuts as many bytes as
// the last byte says. A buffer without a 0x80 byte, an empty buffer or a count beyond the buffer:
// TerminalException (-4, "Invalid padding.") with the buffer unchanged.
void Unpad(ByteVector& buffer, std::int32_t type);

// The 8-byte retail MAC of `data` under a 16-byte key (K1 K2). A non-empty `iv` (8 bytes, the send sequence
// counter) starts the chain from DES(K1, iv). Key or IV of another size: TerminalException (-4).
ByteVector CalculateRetailMac(ByteVector data, const ByteVector& key, const ByteVector& iv);
ByteVector CalculateRetailMac(ByteVector data, const ByteVector& key);

// kEnc and kMac become the first 16 bytes of SHA-256(secret || 00000001) and SHA-256(secret || 00000002).
// An empty secret: TerminalException (-4, "Shared secret empty.").
void DeriveSessionKeys(const ByteVector& secret, ByteVector& kEnc, ByteVector& kMac);

}  // namespace Orv::Middleware::Terminal
