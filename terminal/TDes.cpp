// DES / triple DES over the shared block run: the key-size check and the DES texts.
#include "terminal/TDes.h"

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Hands the key back so that the check can sit in the constructor's initializer list and throw
// before the base class is built.
const ByteVector& CheckedKey(const ByteVector& key) {
    if (key.size() != 8 && key.size() != 16 && key.size() != 24) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid TDES key size.");
    }
    return key;
}

OpenSsl::CipherId CipherFor(std::size_t keySize, bool ecb) {
    using OpenSsl::CipherId;
    switch (keySize) {
        case 8:
            return ecb ? CipherId::DesEcb : CipherId::DesCbc;
        case 16:
            return ecb ? CipherId::DesEdeEcb : CipherId::DesEdeCbc;
        // Stands for 24 bytes only: CheckedKey rejects other sizes, so a 10-byte key never gets a
        // cipher context as three-key DES.
        default:
            return ecb ? CipherId::DesEde3Ecb : CipherId::DesEde3Cbc;
    }
}

void CheckWholeBlocks(const ByteVector& buffer) {
    // An empty buffer passes; 12 bytes leave a remainder of 4 and throw.
    if (buffer.size() % TDes::BlockSize != 0) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid data size. Size must be a multiple of 8");
    }
}

}  // namespace

TDes::TDes(const ByteVector& key, std::int32_t mode)
    : BlockCipher(CheckedKey(key), CipherFor(key.size(), mode == ModeEcb), mode == ModeEcb, BlockSize,
                  BlockSize),
      keySize_(key.size()) {}

void TDes::SetIv(const ByteVector& iv) { ReplaceIv(iv, "Invalid IV size. Size must be 8"); }

void TDes::Encrypt(ByteVector& buffer) {
    // Checked before the run, so a rejected buffer keeps its contents and the chain does not
    // advance.
    CheckWholeBlocks(buffer);
    Run(buffer, true);
}

void TDes::Decrypt(ByteVector& buffer) {
    CheckWholeBlocks(buffer);
    Run(buffer, false);
}

void TDes::Encrypt(const ByteVector& input, ByteVector& output) {
    // Checked before the assignment, so a rejected input leaves the output as it was.
    CheckWholeBlocks(input);
    output = input;
    Run(output, true);
}

void TDes::Decrypt(const ByteVector& input, ByteVector& output) {
    CheckWholeBlocks(input);
    // Passing the same vector as input and output works too: the self-assignment changes nothing
    // and the run is then in place.
    output = input;
    Run(output, false);
}

}  // namespace Orv::Middleware::Terminal
