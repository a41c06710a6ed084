// Padding, retail MAC and session-key derivation over OpenSSL's EVP ciphers and digests.
#include "terminal/CryptoHelpers.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "terminal/OpenSslAlgorithms.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Block size of DES and triple DES in bytes, and so also the length of the IV, the chain value and
// the MAC.
constexpr std::size_t DesBlock = 8;

[[noreturn]] void ThrowInvalidPaddingType() {
    throw TerminalException(TerminalError::InvalidArgument, "Invalid padding type.");
}

[[noreturn]] void ThrowInvalidPadding() {
    throw TerminalException(TerminalError::InvalidArgument, "Invalid padding.");
}

}  // namespace

void Pad(ByteVector& buffer, std::int32_t type, std::size_t blockSize) {
    if (type != PaddingIso9797Method2 && type != PaddingPkcs7) ThrowInvalidPaddingType();
    // Zero would divide by zero in the modulo below. PKCS #7 writes the count into a single byte,
    // so its block size cannot exceed 255.
    if (blockSize == 0 || (type == PaddingPkcs7 && blockSize > 255)) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid block size.");
    }
    // Ranges from 1 to blockSize: with blocks of 8, 13 bytes get 3 more and 16 bytes get a full 8.
    std::size_t count = blockSize - buffer.size() % blockSize;
    if (type == PaddingIso9797Method2) {
        buffer.reserve(buffer.size() + count);
        buffer.push_back(0x80);
        // The marker already took one of the count bytes. Five bytes in blocks of 8 have a count
        // of 3 and get 80 00 00.
        buffer.resize(buffer.size() + count - 1, 0x00);
    } else {
        buffer.resize(buffer.size() + count, static_cast<std::uint8_t>(count));
    }
}

void Unpad(ByteVector& buffer, std::int32_t type) {
    if (type == PaddingIso9797Method2) {
        // Searches from the end, so 0x80 bytes within the data survive: 31 80 80 00 becomes 31 80.
        auto marker = std::find(buffer.rbegin(), buffer.rend(), std::uint8_t{0x80});
        if (marker == buffer.rend()) ThrowInvalidPadding();
        // base() of a reverse iterator points one past its element; stepping back one lands on the
        // marker itself, which is cut too.
        buffer.erase(std::prev(marker.base()), buffer.end());
    } else if (type == PaddingPkcs7) {
        // The empty test must come first, as back() on an empty vector is undefined.
        if (buffer.empty() || buffer.back() > buffer.size()) ThrowInvalidPadding();
        buffer.erase(buffer.end() - buffer.back(), buffer.end());
    } else {
        ThrowInvalidPaddingType();
    }
}

ByteVector CalculateRetailMac(ByteVector data, const ByteVector& key, const ByteVector& iv) {
    if (key.size() != 16) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid key size for MAC calculation. Size must be 16 bytes");
    }
    if (!iv.empty() && iv.size() != DesBlock) {
        throw TerminalException(TerminalError::InvalidArgument, "Invalid IV size. Size must be 8");
    }
    // Chaining from zero over iv || data gives DES(K1, iv) as the first chain value, as the MAC asks for.
    SecretBytes work;
    ByteVector& blocks = work.Get();
    if (iv.empty()) {
        blocks = std::move(data);
    } else {
        // Room for the IV, the data and the longest padding of one block, so Pad does not have to
        // reallocate.
        blocks.reserve(iv.size() + data.size() + DesBlock);
        blocks.insert(blocks.end(), iv.begin(), iv.end());
        blocks.insert(blocks.end(), data.begin(), data.end());
    }
    Pad(blocks, PaddingIso9797Method2, DesBlock);

    // Every block but the last with single DES under K1; the last with two-key triple DES (E K1, D K2, E K1),
    // which is the single-DES step followed by the MAC's final decryption under K2 and encryption under K1.
    std::uint8_t chain[DesBlock] = {};
    // Padding leaves at least one full block, so this cannot wrap below zero. Without an IV, 16
    // data bytes pad to 24 and give 16 here; empty data gives 0 and skips the single-DES pass.
    std::size_t leading = blocks.size() - DesBlock;
    if (leading != 0) {
        auto des = OpenSsl::NewKeyedContext(OpenSsl::CipherId::DesCbc, key.data(), true);
        // Encrypts in place, as only the last cipher block is needed afterwards: it becomes the
        // chain value for the final block.
        OpenSsl::RunBlocks(des.get(), chain, blocks.data(), blocks.data(), leading);
        std::copy_n(blocks.data() + leading - DesBlock, DesBlock, chain);
    }
    auto ede = OpenSsl::NewKeyedContext(OpenSsl::CipherId::DesEdeCbc, key.data(), true);
    ByteVector mac(DesBlock);
    OpenSsl::RunBlocks(ede.get(), chain, blocks.data() + leading, mac.data(), DesBlock);
    OPENSSL_cleanse(chain, sizeof(chain));
    return mac;
}

ByteVector CalculateRetailMac(ByteVector data, const ByteVector& key) {
    return CalculateRetailMac(std::move(data), key, ByteVector{});
}

// The secret is read once for each key, so it must not be the same object as kEnc, which is
// overwritten before kMac is derived.
void DeriveSessionKeys(const ByteVector& secret, ByteVector& kEnc, ByteVector& kMac) {
    if (secret.empty()) throw TerminalException(TerminalError::InvalidArgument, "Shared secret empty.");
    const EVP_MD* sha256 = OpenSsl::GetDigest(OpenSsl::DigestId::Sha256);
    OpenSsl::MdCtxPtr ctx(EVP_MD_CTX_new());
    std::uint8_t digest[32];
    auto derive = [&](std::uint8_t counter, ByteVector& out) {
        // The counter as a 32-bit big-endian number, hashed after the secret; it alone makes the
        // two keys differ.
        const std::uint8_t suffix[4] = {0, 0, 0, counter};
        unsigned int written = 0;
        bool ok = sha256 != nullptr && ctx != nullptr &&
                  EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), suffix, sizeof(suffix)) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest, &written) == 1 && written == sizeof(digest);
        if (!ok) {
            OPENSSL_cleanse(digest, sizeof(digest));
            throw "Unable to initialize and calculate SHA256 hash.";
        }
        // Handles the old key before assign, which may move to a new allocation and release the
        // old one as it stands.
        WipeBytes(out);
        // Sixteen of the 32 digest bytes, the key size CalculateRetailMac insists on.
        out.assign(digest, digest + 16);
    };
    derive(1, kEnc);
    derive(2, kMac);
    OPENSSL_cleanse(digest, sizeof(digest));
}

}  // namespace Orv::Middleware::Terminal
