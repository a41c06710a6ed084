// The block run shared by TDes and Aes over OpenSSL's EVP ciphers.
#include "terminal/BlockCipher.h"

#include <algorithm>
#include <utility>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

BlockCipher::BlockCipher(const ByteVector& key, OpenSsl::CipherId cipher, bool ecb, std::size_t blockSize,
                         std::size_t ivSize)
    : key_(ByteVector(key)), cipher_(cipher), ecb_(ecb), blockSize_(blockSize), iv_(ivSize, 0) {}

// Contexts are not copied: the copy keys its own on first use.
BlockCipher::BlockCipher(const BlockCipher& other)
    : key_(ByteVector(other.key_.Get())),
      cipher_(other.cipher_),
      ecb_(other.ecb_),
      blockSize_(other.blockSize_),
      iv_(other.iv_) {}

BlockCipher& BlockCipher::operator=(const BlockCipher& other) {
    if (this != &other) {
        BlockCipher copy(other);
        *this = std::move(copy);
    }
    return *this;
}

BlockCipher::~BlockCipher() { WipeBytes(iv_); }

void BlockCipher::ReplaceIv(const ByteVector& iv, const char* wrongSizeText) {
    if (iv.size() != iv_.size()) throw TerminalException(TerminalError::InvalidArgument, wrongSizeText);
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

EVP_CIPHER_CTX* BlockCipher::Context(bool encrypt) {
    OpenSsl::CipherCtxPtr& ctx = encrypt ? encryptor_ : decryptor_;
    if (ctx == nullptr) ctx = OpenSsl::NewKeyedContext(cipher_, key_.data(), encrypt);
    return ctx.get();
}

void BlockCipher::Run(ByteVector& buffer, bool encrypt) {
    if (buffer.empty()) return;
    EVP_CIPHER_CTX* ctx = Context(encrypt);
    if (ecb_) {
        OpenSsl::RunBlocks(ctx, nullptr, buffer.data(), buffer.data(), blockSize_);
        return;
    }
    // The next IV is the last ciphertext block: the output when encrypting, the input when decrypting.
    const auto lastBlock = [&] { return buffer.end() - static_cast<std::ptrdiff_t>(blockSize_); };
    std::uint8_t lastInput[MaxBlockSize];
    std::copy(lastBlock(), buffer.end(), lastInput);
    OpenSsl::RunBlocks(ctx, iv_.data(), buffer.data(), buffer.data(), buffer.size());
    if (encrypt) {
        std::copy(lastBlock(), buffer.end(), iv_.begin());
    } else {
        std::copy(lastInput, lastInput + blockSize_, iv_.begin());
    }
}

}  // namespace Orv::Middleware::Terminal
