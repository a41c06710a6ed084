// DES and triple DES (two- or three-key) in ECB or CBC mode over whole 8-byte blocks, in place. In CBC mode
// the object keeps its IV across calls, so successive calls continue one chain (secure messaging relies on
// this).
#pragma once

#include <cstdint>

#include "terminal/BlockCipher.h"

namespace Orv::Middleware::Terminal {

class TDes : public BlockCipher {
public:
    static constexpr std::int32_t ModeEcb = 1;  // any other mode is CBC
    static constexpr std::size_t BlockSize = 8;

    // key: 8 (single DES), 16 (K1 K2, K3 = K1) or 24 bytes, else TerminalException (-4, "Invalid TDES key
    // size.").
    TDes(const ByteVector& key, std::int32_t mode);

    // Exactly 8 bytes, else TerminalException (-4, "Invalid IV size. Size must be 8").
    void SetIv(const ByteVector& iv);

    // In place. The buffer must hold whole 8-byte blocks, else TerminalException (-4) and it is left
    // unchanged. ECB transforms only the first block; CBC the whole buffer, leaving the last ciphertext block
    // as the IV.
    void Encrypt(ByteVector& buffer);
    void Decrypt(ByteVector& buffer);
    // Copy the input to the output, then work in place on the output.
    void Encrypt(const ByteVector& input, ByteVector& output);
    void Decrypt(const ByteVector& input, ByteVector& output);

    bool IsTwoKey() const noexcept { return keySize_ == 16; }

private:
    std::size_t keySize_;
};

}  // namespace Orv::Middleware::Terminal
