// DES / triple DES over OpenSSL's EVP ciphers, keyed once per object and direction.
#include "terminal/TDes.h"

#include <algorithm>
#include <utility>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

OpenSsl::CipherId CipherFor(std::size_t keySize, bool ecb) {
    using OpenSsl::CipherId;
    switch (keySize) {
        case 8:
            return ecb ? CipherId::DesEcb : CipherId::DesCbc;
        case 16:
            return ecb ? CipherId::DesEdeEcb : CipherId::DesEdeCbc;
        default:
            return ecb ? CipherId::DesEde3Ecb : CipherId::DesEde3Cbc;
    }
}

void CheckWholeBlocks(const ByteVector& buffer) {
    if (buffer.size() % TDes::BlockSize != 0) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid data size. Size must be a multiple of 8");
    }
}

}  // namespace

TDes::TDes(const ByteVector& key, std::int32_t mode) : keySize_(key.size()), mode_(mode), iv_(BlockSize, 0) {
    if (keySize_ != 8 && keySize_ != 16 && keySize_ != 24) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid TDES key size.");
    }
    key_ = OpenSsl::SecretBytes(key);
}

// Contexts are not copied: the copy keys its own on first use.
TDes::TDes(const TDes& other)
    : key_(ByteVector(other.key_.Get())), keySize_(other.keySize_), mode_(other.mode_), iv_(other.iv_) {}

TDes& TDes::operator=(const TDes& other) {
    if (this != &other) {
        TDes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TDes::~TDes() { OpenSsl::Wipe(iv_); }

void TDes::SetIv(const ByteVector& iv) {
    if (iv.size() != BlockSize) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid IV size. Size must be 8");
    }
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

void TDes::Encrypt(ByteVector& buffer) { Crypt(buffer, true); }
void TDes::Decrypt(ByteVector& buffer) { Crypt(buffer, false); }

void TDes::Encrypt(const ByteVector& input, ByteVector& output) {
    CheckWholeBlocks(input);
    output = input;
    Crypt(output, true);
}

void TDes::Decrypt(const ByteVector& input, ByteVector& output) {
    CheckWholeBlocks(input);
    output = input;
    Crypt(output, false);
}

EVP_CIPHER_CTX* TDes::Context(bool encrypt) {
    OpenSsl::CipherCtxPtr& ctx = encrypt ? encryptor_ : decryptor_;
    if (ctx == nullptr)
        ctx = OpenSsl::NewKeyedContext(CipherFor(keySize_, mode_ == ModeEcb), key_.data(), encrypt);
    return ctx.get();
}

void TDes::Crypt(ByteVector& buffer, bool encrypt) {
    CheckWholeBlocks(buffer);
    if (buffer.empty()) return;
    EVP_CIPHER_CTX* ctx = Context(encrypt);
    if (mode_ == ModeEcb) {
        OpenSsl::RunBlocks(ctx, nullptr, buffer.data(), buffer.data(), BlockSize);
        return;
    }
    // The next IV is the last ciphertext block: the output when encrypting, the input when decrypting.
    std::uint8_t lastInput[BlockSize];
    std::copy(buffer.end() - BlockSize, buffer.end(), lastInput);
    OpenSsl::RunBlocks(ctx, iv_.data(), buffer.data(), buffer.data(), buffer.size());
    if (encrypt) {
        std::copy(buffer.end() - BlockSize, buffer.end(), iv_.begin());
    } else {
        std::copy(lastInput, lastInput + BlockSize, iv_.begin());
    }
}

}  // namespace Orv::Middleware::Terminal
