// AES over OpenSSL's EVP ciphers, keyed once per object and direction.
#include "terminal/Aes.h"

#include <algorithm>
#include <utility>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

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

Aes::Aes(const ByteVector& key, std::uint32_t bits, std::int32_t mode)
    : bits_(bits), mode_(mode), iv_(IvSize, 0) {
    if ((bits_ != 128 && bits_ != 192 && bits_ != 256) || key.size() != bits_ / 8) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid AES key size.");
    }
    key_ = OpenSsl::SecretBytes(key);
}

// Contexts are not copied: the copy keys its own on first use.
Aes::Aes(const Aes& other)
    : key_(ByteVector(other.key_.Get())), bits_(other.bits_), mode_(other.mode_), iv_(other.iv_) {}

Aes& Aes::operator=(const Aes& other) {
    if (this != &other) {
        Aes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Aes::~Aes() { OpenSsl::Wipe(iv_); }

void Aes::SetIv(const ByteVector& iv) {
    if (iv.size() != IvSize) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid IV size. Size must be 32");
    }
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

void Aes::Encrypt(ByteVector& buffer) { Crypt(buffer, true); }
void Aes::Decrypt(ByteVector& buffer) { Crypt(buffer, false); }

void Aes::Encrypt(const ByteVector& input, ByteVector& output) {
    Check(input);
    output = input;
    Crypt(output, true);
}

void Aes::Decrypt(const ByteVector& input, ByteVector& output) {
    Check(input);
    output = input;
    Crypt(output, false);
}

void Aes::Check(const ByteVector& buffer) const {
    if (mode_ != ModeCbc && mode_ != ModeEcb) {
        throw TerminalException(TerminalError::InvalidArgument, "Only AES CBC and ECB supported.");
    }
    if (buffer.size() % BlockSize != 0) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid data size. Size must be a multiple of 16");
    }
}

EVP_CIPHER_CTX* Aes::Context(bool encrypt) {
    OpenSsl::CipherCtxPtr& ctx = encrypt ? encryptor_ : decryptor_;
    if (ctx == nullptr)
        ctx = OpenSsl::NewKeyedContext(CipherFor(bits_, mode_ == ModeEcb), key_.data(), encrypt);
    return ctx.get();
}

void Aes::Crypt(ByteVector& buffer, bool encrypt) {
    Check(buffer);
    if (buffer.empty()) return;
    EVP_CIPHER_CTX* ctx = Context(encrypt);
    if (mode_ == ModeEcb) {
        OpenSsl::RunBlocks(ctx, nullptr, buffer.data(), buffer.data(), BlockSize);
        return;
    }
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
