// Card-side cryptographic primitives of the simulated card's secure messaging and device authentication.
// Written over OpenSSL directly so that the simulator never shares crypto code with the host it tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim::Sm {

using Mac = std::array<std::uint8_t, 8>;

namespace CardCrypto {

inline constexpr std::size_t kBlockSize = 8;

// ISO/IEC 9797-1 padding method 2: 80, then 00 up to a multiple of 8; always adds at least one byte.
Bytes Pad(ByteSpan data);

// Removes method-2 padding strictly, as a card must: the last non-zero byte has to be 80 and lie in the last
// block. Returns nothing for anything else (a card answers such data with an SM error, never guesses).
std::optional<Bytes> Unpad(ByteSpan padded);

// Two-key triple DES in CBC mode with an all-zero IV. The key is 16 bytes and the data whole 8-byte blocks;
// anything else is a simulator bug and throws std::invalid_argument.
Bytes TripleDesCbcEncrypt(ByteSpan key, ByteSpan data);
Bytes TripleDesCbcDecrypt(ByteSpan key, ByteSpan data);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with padding method 2 and a 16-byte key over prefix || data.
// In secure messaging the prefix is the 8-byte send sequence counter; for device authentication it is empty.
Mac RetailMac(ByteSpan key, ByteSpan data, ByteSpan prefix = {});

// The two 16-byte channel keys: the first 16 bytes of SHA-256(secret || 00000001) and of
// SHA-256(secret || 00000002). The destructor wipes them.
struct SessionKeys {
    Bytes kEnc;
    Bytes kMac;
    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    ~SessionKeys();
};
void DeriveSessionKeys(ByteSpan secret, SessionKeys& keys);

// Bytes from OpenSSL's cryptographic random generator.
Bytes RandomBytes(std::size_t count);

// Overwrites a buffer that held key material.
void Wipe(std::span<std::uint8_t> buffer);

}  // namespace CardCrypto
}  // namespace Orv::CardSim::Sm
