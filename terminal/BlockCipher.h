// What the DES/triple-DES and AES helpers share: a key kept in a wiped buffer, one OpenSSL context per
// direction keyed on first use, and the in-place run over whole blocks (ECB over the first block only; CBC
// over the whole buffer, carrying the last ciphertext block into the IV so that successive calls continue one
// chain).
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/ByteVector.h"
#include "terminal/OpenSslAlgorithms.h"
#include "terminal/SecretBytes.h"

namespace Orv::Middleware::Terminal {

class BlockCipher {
public:
    static constexpr std::size_t MaxBlockSize = 16;

    const ByteVector& GetIv() const noexcept { return iv_; }

protected:
    // ivSize is at least blockSize; CBC uses the first blockSize bytes.
    BlockCipher(const ByteVector& key, OpenSsl::CipherId cipher, bool ecb, std::size_t blockSize,
                std::size_t ivSize);
    BlockCipher(const BlockCipher& other);
    BlockCipher& operator=(const BlockCipher& other);
    BlockCipher(BlockCipher&&) noexcept = default;
    BlockCipher& operator=(BlockCipher&&) noexcept = default;
    ~BlockCipher();

    // Exactly the IV size, else TerminalException (-4, wrongSizeText).
    void ReplaceIv(const ByteVector& iv, const char* wrongSizeText);
    // In place over a buffer the caller has checked to hold whole blocks.
    void Run(ByteVector& buffer, bool encrypt);

private:
    EVP_CIPHER_CTX* Context(bool encrypt);

    SecretBytes key_;
    OpenSsl::CipherId cipher_;
    bool ecb_;
    std::size_t blockSize_;
    ByteVector iv_;
    OpenSsl::CipherCtxPtr encryptor_;
    OpenSsl::CipherCtxPtr decryptor_;
};

}  // namespace Orv::Middleware::Terminal
