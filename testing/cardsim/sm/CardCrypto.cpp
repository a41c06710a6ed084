// Card-side padding, triple DES, retail MAC, key derivation and random numbers over OpenSSL.
//
// Single DES for the retail MAC runs as DES-EDE3 with one key repeated three times (E-D-E with equal keys is
// one DES encryption). That keeps everything in OpenSSL's default provider: no legacy provider has to be
// found and loaded in the process that runs the simulator.
#include "testing/cardsim/sm/CardCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace Orv::CardSim::Sm::CardCrypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void RequireKey16(ByteSpan key) {
    if (key.size() != 16) throw std::invalid_argument("card crypto: the key must be 16 bytes");
}

void RequireWholeBlocks(ByteSpan data) {
    if (data.size() % kBlockSize != 0)
        throw std::invalid_argument("card crypto: data must be whole 8-byte blocks");
}

// One cipher run without padding and with an all-zero IV where the mode has one.
Bytes Run(const EVP_CIPHER* cipher, ByteSpan key, ByteSpan data, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const std::uint8_t zeroIv[kBlockSize] = {};
    Bytes out(data.size() + kBlockSize);
    int written = 0;
    int finalWritten = 0;
    bool ok =
        ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), zeroIv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) == 1;
    if (!ok) throw std::runtime_error("card crypto: OpenSSL cipher operation failed");
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

// K || K || K, the three-key form that makes DES-EDE3 a single DES.
Bytes SingleDesKey(ByteSpan half) {
    Bytes key;
    for (int i = 0; i < 3; ++i) key.insert(key.end(), half.begin(), half.end());
    return key;
}

}  // namespace

Bytes Pad(ByteSpan data) {
    Bytes out(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % kBlockSize != 0) out.push_back(0x00);
    return out;
}

std::optional<Bytes> Unpad(ByteSpan padded) {
    std::size_t end = padded.size();
    while (end > 0 && padded[end - 1] == 0x00) --end;
    if (end == 0 || padded[end - 1] != 0x80) return std::nullopt;
    const std::size_t padLength = padded.size() - (end - 1);
    if (padLength > kBlockSize) return std::nullopt;
    return Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

Bytes TripleDesCbcEncrypt(ByteSpan key, ByteSpan data) {
    RequireKey16(key);
    RequireWholeBlocks(data);
    return Run(EVP_des_ede_cbc(), key, data, true);
}

Bytes TripleDesCbcDecrypt(ByteSpan key, ByteSpan data) {
    RequireKey16(key);
    RequireWholeBlocks(data);
    return Run(EVP_des_ede_cbc(), key, data, false);
}

Mac RetailMac(ByteSpan key, ByteSpan data, ByteSpan prefix) {
    RequireKey16(key);
    if (!prefix.empty() && prefix.size() != kBlockSize)
        throw std::invalid_argument("card crypto: the MAC prefix must be 8 bytes");
    Bytes message(prefix.begin(), prefix.end());
    message.insert(message.end(), data.begin(), data.end());
    Bytes padded = Pad(message);

    // Single-DES CBC with K1 over every block but the last ...
    const std::size_t headLength = padded.size() - kBlockSize;
    std::uint8_t chain[kBlockSize] = {};
    if (headLength > 0) {
        Bytes k1 = SingleDesKey(key.first(8));
        Bytes head = Run(EVP_des_ede3_cbc(), k1, ByteSpan(padded).first(headLength), true);
        std::copy(head.end() - kBlockSize, head.end(), chain);
        Wipe(k1);
    }
    // ... and the last block through E(K1) D(K2) E(K1), which is two-key triple DES.
    Bytes last(kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) last[i] = chain[i] ^ padded[headLength + i];
    Bytes result = Run(EVP_des_ede_ecb(), key, last, true);
    Mac mac{};
    std::copy_n(result.begin(), mac.size(), mac.begin());
    return mac;
}

SessionKeys::~SessionKeys() {
    Wipe(kEnc);
    Wipe(kMac);
}

void DeriveSessionKeys(ByteSpan secret, SessionKeys& keys) {
    if (secret.empty()) throw std::invalid_argument("card crypto: empty shared secret");
    auto derive = [&](std::uint8_t counter) {
        DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        const std::uint8_t suffix[4] = {0, 0, 0, counter};
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), suffix, sizeof suffix) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length >= 16;
        if (!ok) throw std::runtime_error("card crypto: SHA-256 failed");
        Bytes key(digest, digest + 16);
        OPENSSL_cleanse(digest, sizeof digest);
        return key;
    };
    Wipe(keys.kEnc);
    Wipe(keys.kMac);
    keys.kEnc = derive(1);
    keys.kMac = derive(2);
}

Bytes RandomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("card crypto: the random generator failed");
    return out;
}

void Wipe(std::span<std::uint8_t> buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace Orv::CardSim::Sm::CardCrypto
