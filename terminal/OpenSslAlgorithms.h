// Internal to the crypto helpers: OpenSSL algorithm objects fetched once per process and RAII holders for
// OpenSSL objects. Fetching an algorithm costs a provider look-up, so every helper takes its EVP_CIPHER /
// EVP_MD from here instead of fetching per call.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal::OpenSsl {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

enum class CipherId {
    DesEcb,  // single DES: only in the legacy provider
    DesCbc,
    DesEdeEcb,  // two-key triple DES, K3 = K1
    DesEdeCbc,
    DesEde3Ecb,  // three-key triple DES
    DesEde3Cbc,
    Aes128Ecb,
    Aes128Cbc,
    Aes192Ecb,
    Aes192Cbc,
    Aes256Ecb,
    Aes256Cbc,
};

enum class DigestId { Sha1, Sha256, Sha384, Sha512, Md5 };

// The fetched cipher; never null. Throws TerminalException (-1) when this OpenSSL build cannot provide it.
const EVP_CIPHER* GetCipher(CipherId id);

// The fetched digest, or null when OpenSSL cannot provide it.
const EVP_MD* GetDigest(DigestId id);

// The text of the first queued OpenSSL error; the queue is emptied.
std::string TakeErrorText();

// A fresh cipher context keyed for one direction (encrypt true) with padding off. Throws TerminalException
// (-1) when OpenSSL refuses the key.
CipherCtxPtr NewKeyedContext(CipherId id, const std::uint8_t* key, bool encrypt);

// Runs whole blocks through a keyed context starting from the given IV (null for ECB). `out` may equal `in`.
// Throws TerminalException (-1) when OpenSSL reports a failure.
void RunBlocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
               std::size_t length);

}  // namespace Orv::Middleware::Terminal::OpenSsl
