// AES over the shared block run: the key-size and mode checks and the AES texts.
#include "terminal/Aes.h"

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Validates AES keys, IVs and buffers, then leaves the cipher work to the BlockCipher base. The
// key is checked while the base is being constructed, so an object with a mismatched key never
// exists; the mode and data length are checked on each call, before Run changes anything.
const ByteVector& CheckedKey(const ByteVector& key, std::uint32_t bits) {
    if ((bits != 128 && bits != 192 && bits != 256) || key.size() != bits / 8) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid AES key size.");
    }
    return key;
}

OpenSsl::CipherId CipherFor(std::uint32_t bits, bool ecb) {
    using OpenSsl::CipherId;
    switch (bits) {
        case 128:
            return ecb ? CipherId::Aes128Ecb : CipherId::Aes128Cbc;
        case 192:
            return ecb ? CipherId::Aes192Ecb : CipherId::Aes192Cbc;
        default:
            return ecb ? CipherId::Aes256Ecb : CipherId::Aes256Cbc;
    }
}

}  // namespace

// The base is initialised before mode_, so the parameter is used here. An unknown mode gets a CBC
// cipher, but Check refuses it before any data is processed.
Aes::Aes(const ByteVector& key, std::uint32_t bits, std::int32_t mode)
    : BlockCipher(CheckedKey(key, bits), CipherFor(bits, mode == ModeEcb), mode == ModeEcb, BlockSize,
                  IvSize),
      mode_(mode) {}

void Aes::SetIv(const ByteVector& iv) { ReplaceIv(iv, "Invalid IV size. Size must be 32"); }

void Aes::Encrypt(ByteVector& buffer) {
    Check(buffer);
    Run(buffer, true);
}

void Aes::Decrypt(ByteVector& buffer) {
    Check(buffer);
    Run(buffer, false);
}

void Aes::Encrypt(const ByteVector& input, ByteVector& output) {
    Check(input);
    // Copying after the check leaves output untouched when input is refused.
    output = input;
    Run(output, true);
}

void Aes::Decrypt(const ByteVector& input, ByteVector& output) {
    Check(input);
    output = input;
    Run(output, false);
}

void Aes::Check(const ByteVector& buffer) const {
    if (mode_ != ModeCbc && mode_ != ModeEcb) {
        throw TerminalException(TerminalError::InvalidArgument, "Only AES CBC and ECB supported.");
    }
    // An empty buffer passes, and Run returns at once; 17 bytes are refused.
    if (buffer.size() % BlockSize != 0) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid data size. Size must be a multiple of 16");
    }
}

}  // namespace Orv::Middleware::Terminal
