// AES-128/192/256 in ECB or CBC mode over whole 16-byte blocks, in place. The IV is 32 bytes of which CBC
// uses the first 16 and replaces them with the last ciphertext block after each call.
#pragma once

#include <cstdint>

#include "terminal/BlockCipher.h"

namespace Orv::Middleware::Terminal {

class Aes : public BlockCipher {
public:
    static constexpr std::int32_t ModeCbc = 0;
    static constexpr std::int32_t ModeEcb = 1;
    static constexpr std::size_t BlockSize = 16;
    static constexpr std::size_t IvSize = 32;

    // bits: 128, 192 or 256 with a key of bits / 8 bytes, else TerminalException (-4, "Invalid AES key
    // size."). The mode is checked when data is processed.
    Aes(const ByteVector& key, std::uint32_t bits, std::int32_t mode);

    // Exactly 32 bytes, else TerminalException (-4, "Invalid IV size. Size must be 32").
    void SetIv(const ByteVector& iv);

    // In place. The buffer must hold whole 16-byte blocks, else TerminalException (-4) and it is left
    // unchanged. A mode other than CBC or ECB: TerminalException (-4, "Only AES CBC and ECB supported.").
    void Encrypt(ByteVector& buffer);
    void Decrypt(ByteVector& buffer);
    void Encrypt(const ByteVector& input, ByteVector& output);
    void Decrypt(const ByteVector& input, ByteVector& output);

private:
    void Check(const ByteVector& buffer) const;

    std::int32_t mode_;
};

}  // namespace Orv::Middleware::Terminal
