// Padding, the retail MAC (against a published example and a block-by-block reference built from raw
// single-DES calls) and the session-key derivation (against SHA-256 computed directly).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "terminal/CryptoHelpers.h"
#include "terminal/tests/CryptoTestSupport.h"

namespace Orv::Middleware::Terminal {
namespace {

using TestSupport::ExpectTerminalError;
using TestSupport::Hex;
using TestSupport::ToHex;

// Pads and unpads byte vectors, computes MACs and derives key pairs, comparing the results with
// known bytes. Expected values come from literal hex tables, from RetailMacReference, which
// repeats the MAC with plain OpenSSL calls, and from Sha256, which rebuilds the derivation input
// by hand. Pad, Unpad and DeriveSessionKeys write into the caller's vectors, so the tests keep a
// copy or decode the hex again for the comparison. Refused input goes through ExpectTerminalError
// with code -4 and the exact message, and the padding and derivation tests then check that the
// vectors still hold their old bytes.
TEST(PadTest, AppendsTheRightBytesForEachTypeAndLength) {
    struct Case {
        const char* input;
        std::int32_t type;
        std::size_t block;
        const char* expected;
    };
    // Type 0 appends 80 and then zeros up to the block size, type 1 appends n bytes of value n.
    // Padding is added even when the input already fills its block: 8 bytes with block 8 become
    // 16. With 15 bytes and block 16 one byte is missing, so type 1 adds a single 01.
    const Case cases[] = {
        {"", 0, 8, "8000000000000000"},
        {"010203", 0, 8, "0102038000000000"},
        {"01020304050607", 0, 8, "0102030405060780"},
        {"0102030405060708", 0, 8, "01020304050607088000000000000000"},
        {"0102030405060708", 1, 8, "01020304050607080808080808080808"},
        {"", 1, 16, "10101010101010101010101010101010"},
        {"000102030405060708090A0B0C0D0E", 1, 16, "000102030405060708090A0B0C0D0E01"},
        {"AA", 0, 1, "AA80"},
        {"AA", 1, 1, "AA01"},
    };
    for (const auto& c : cases) {
        ByteVector buffer = Hex(c.input);
        Pad(buffer, c.type, c.block);
        EXPECT_EQ(ToHex(buffer), c.expected) << c.input << " type " << c.type;
    }
}

// Lengths 0, 8 and 16 are the ones where padding adds a whole block; the others fill up a partial
// one.
TEST(PadTest, UnpadUndoesPadForEveryLengthOfTwoBlocks) {
    for (std::int32_t type : {PaddingIso9797Method2, PaddingPkcs7}) {
        for (std::size_t length = 0; length <= 17; ++length) {
            ByteVector data(length);
            // The first data byte is itself 0x80, so for length 1 the padded marker scheme gives
            // 80 80 00 and so on. Cutting at the first 0x80 instead of the last would return an
            // empty buffer.
            for (std::size_t i = 0; i < length; ++i)
                data[i] = static_cast<std::uint8_t>(0x80 + i);  // 0x80 inside too
            ByteVector buffer = data;
            Pad(buffer, type, 8);
            EXPECT_EQ(buffer.size() % 8, 0u);
            Unpad(buffer, type);
            EXPECT_EQ(buffer, data) << "type " << type << " length " << length;
        }
    }
}

TEST(PadTest, UnpadCutsAtTheLastMarkerOrByTheCount) {
    struct Case {
        const char* input;
        std::int32_t type;
        const char* expected;
    };
    // Unpad gets no block size, so inputs such as 0301 need not be a multiple of a block. Type 1
    // takes the last byte as the number of bytes to drop: 03 01 loses one byte and leaves 03.
    const Case cases[] = {
        {"0102038000000000", 0, "010203"},
        {"80", 0, ""},
        {"8001800200", 0, "8001"},  // the last 0x80 counts, bytes after it are not checked
        {"0102030405060708 0808080808080808", 1, "0102030405060708"},
        {"0301", 1, "03"},
        {"0102030400", 1, "0102030400"},  // a count of 0 cuts nothing
        {"0202", 1, ""},                  // a count equal to the buffer empties it
    };
    for (const auto& c : cases) {
        ByteVector buffer = Hex(c.input);
        Unpad(buffer, c.type);
        EXPECT_EQ(ToHex(buffer), c.expected) << c.input;
    }
}

TEST(PadTest, RefusesMalformedPaddingAndUnknownTypesLeavingTheBufferAlone) {
    struct Case {
        const char* input;
        std::int32_t type;
        const char* message;
    };
    // Type 0 fails when no 0x80 is found, type 1 when the last byte exceeds the buffer size, as
    // with 09 at the end of 8 bytes. The rows with types 2 and -1 hold a valid 0x80 marker, so the
    // type alone causes their refusal.
    const Case cases[] = {
        {"", 0, "Invalid padding."},
        {"0102030000000000", 0, "Invalid padding."},
        {"", 1, "Invalid padding."},
        {"09", 1, "Invalid padding."},
        {"0102030405060709", 1, "Invalid padding."},
        {"01020308", 1, "Invalid padding."},
        {"FF", 1, "Invalid padding."},
        {"0102038000", 2, "Invalid padding type."},
        {"0102038000", -1, "Invalid padding type."},
    };
    for (const auto& c : cases) {
        ByteVector buffer = Hex(c.input);
        ExpectTerminalError([&] { Unpad(buffer, c.type); }, -4, c.message);
        EXPECT_EQ(buffer, Hex(c.input));
    }

    // One buffer passes through all four refusals, so the single comparison at the end covers them
    // together. Block size 256 is refused for type 1 because the count has to fit into one byte,
    // and a full block of padding would need the value 256.
    ByteVector buffer = Hex("0102");
    ExpectTerminalError([&] { Pad(buffer, 2, 8); }, -4, "Invalid padding type.");
    ExpectTerminalError([&] { Pad(buffer, 0, 0); }, -4, "Invalid block size.");
    ExpectTerminalError([&] { Pad(buffer, 1, 0); }, -4, "Invalid block size.");
    ExpectTerminalError([&] { Pad(buffer, 1, 256); }, -4, "Invalid block size.");
    EXPECT_EQ(buffer, Hex("0102"));
}

// The MAC computed literally, one single-DES call per block, with DES taken from a legacy-provider context of
// the test's own.
class RetailMacReference {
public:
    // Single DES lives in OpenSSL's legacy provider. Loading a provider by name turns off the
    // automatic loading of the default one, so that is loaded by name as well. Using an own
    // context keeps both out of the process-wide one.
    RetailMacReference() {
        context_ = OSSL_LIB_CTX_new();
        legacy_ = OSSL_PROVIDER_load(context_, "legacy");
        default_ = OSSL_PROVIDER_load(context_, "default");
        // Yields null when the legacy provider cannot supply the cipher, which is what Available
        // reports.
        des_ = EVP_CIPHER_fetch(context_, "DES-ECB", nullptr);
    }
    // Releases in reverse order of creation: the cipher belongs to a provider, and the providers
    // belong to the context.
    ~RetailMacReference() {
        EVP_CIPHER_free(des_);
        OSSL_PROVIDER_unload(default_);
        OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(context_);
    }
    bool Available() const { return des_ != nullptr; }

    // Reads 8 key bytes from the pointer, so key.data() + 8 selects the second half of a 16-byte
    // key. The block must hold 8 bytes; it is taken by value, so the caller's chain value stays
    // unchanged while the copy is transformed in place.
    ByteVector Des(const std::uint8_t* key, ByteVector block, bool encrypt) const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_CipherInit_ex2(ctx, des_, key, nullptr, encrypt ? 1 : 0, nullptr);
        // With padding on, decryption would hold back the last block until a final call, and
        // Update would write nothing. With it off, one Update delivers the whole block.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, block.data(), &n, block.data(), 8);
        EVP_CIPHER_CTX_free(ctx);
        return block;
    }

    // start: the first chain value as given, without encrypting it.
    ByteVector Mac(ByteVector data, const ByteVector& key, ByteVector start) const {
        // The marker goes in even when the data fills its last block: 8 bytes grow to 16, 25 bytes
        // to 32.
        data.push_back(0x80);
        while (data.size() % 8 != 0) data.push_back(0);
        // A start of eight zero bytes gives the chain without an IV.
        ByteVector h = start;
        for (std::size_t offset = 0; offset < data.size(); offset += 8) {
            // CBC chaining: the block is mixed into the chain value before encryption with the
            // first key half.
            for (std::size_t i = 0; i < 8; ++i) h[i] ^= data[offset + i];
            h = Des(key.data(), h, true);
        }
        // Decrypting with the second half and encrypting again with the first turns the last
        // block's step into two-key triple DES, while earlier blocks get single DES.
        h = Des(key.data() + 8, h, false);
        return Des(key.data(), h, true);
    }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* des_ = nullptr;
};

// Published example (ICAO 9303 basic access control, MAC over the terminal's cryptogram).
TEST(RetailMacTest, MatchesPublishedExample) {
    const ByteVector key = Hex("7962D9ECE03D1ACD 4C76089DCE131543");
    // These 32 bytes are four full blocks, so the padding forms a fifth block of its own.
    const ByteVector data = Hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2");
    EXPECT_EQ(ToHex(CalculateRetailMac(data, key)), "5F1448EEA8AD90A7");
}

TEST(RetailMacTest, EqualsBlockByBlockReferenceForEveryLengthWithAndWithoutIv) {
    RetailMacReference reference;
    // Stops here if DES could not be fetched, since Des passes the cipher on without checking it.
    ASSERT_TRUE(reference.Available());
    const ByteVector key = Hex("0123456789ABCDEF FEDCBA9876543210");
    const ByteVector iv = Hex("887022120C06C227");
    // CalculateRetailMac encrypts the IV before chaining, while the reference takes its start
    // value as is, so the encryption is done here.
    const ByteVector encryptedIv = reference.Des(key.data(), iv, true);
    // The padded message grows from one block (lengths 0 to 7) to four (24 and 25).
    for (std::size_t length = 0; length <= 25; ++length) {
        ByteVector data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
        EXPECT_EQ(CalculateRetailMac(data, key), reference.Mac(data, key, ByteVector(8, 0))) << length;
        EXPECT_EQ(CalculateRetailMac(data, key, iv), reference.Mac(data, key, encryptedIv)) << length;
        // Shows that the raw IV is not the start value. For fixed data the chain maps different
        // starts to different MACs, so this holds at each length as long as encryption changes the
        // IV.
        EXPECT_NE(CalculateRetailMac(data, key, iv), reference.Mac(data, key, iv)) << length;
    }
    // The empty message is the one padded block 80 00 .. 00.
    EXPECT_EQ(CalculateRetailMac({}, key),
              reference.Des(key.data(),
                            reference.Des(key.data() + 8,
                                          reference.Des(key.data(), Hex("8000000000000000"), true), false),
                            true));
}

TEST(RetailMacTest, RefusesKeysAndIvsOfOtherSizes) {
    const ByteVector data = Hex("0102");
    for (std::size_t size : {0u, 8u, 15u, 17u, 24u}) {
        ExpectTerminalError([&] { CalculateRetailMac(data, ByteVector(size, 1)); }, -4,
                            "Invalid key size for MAC calculation. Size must be 16 bytes");
    }
    // The key has its valid 16 bytes here, so the IV size alone causes the refusal.
    for (std::size_t size : {1u, 7u, 9u, 16u}) {
        ExpectTerminalError([&] { CalculateRetailMac(data, ByteVector(16, 1), ByteVector(size, 1)); }, -4,
                            "Invalid IV size. Size must be 8");
    }
}

ByteVector Sha256(const ByteVector& data) {
    ByteVector digest(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return digest;
}

TEST(DeriveSessionKeysTest, KeysAreTheFirstHalvesOfSha256WithCounters) {
    const ByteVector secret = Hex("4F1375C51269865B5DCE8399642F08D967");
    // One output starts with stale bytes and the other empty, to show that the old contents and
    // size of either are replaced.
    ByteVector kEnc(3, 0xFF), kMac;
    DeriveSessionKeys(secret, kEnc, kMac);

    ByteVector input = secret;
    // The counter follows the secret as four big-endian bytes, 1 for kEnc. Overwriting the last
    // byte further down makes it 2 for kMac.
    input.insert(input.end(), {0, 0, 0, 1});
    ByteVector expected = Sha256(input);
    // Of the 32 digest bytes the first 16 become the key and the rest are dropped.
    EXPECT_EQ(kEnc, ByteVector(expected.begin(), expected.begin() + 16));
    input.back() = 2;
    expected = Sha256(input);
    EXPECT_EQ(kMac, ByteVector(expected.begin(), expected.begin() + 16));
}

TEST(DeriveSessionKeysTest, RefusesEmptySecretWithoutTouchingTheKeys) {
    ByteVector kEnc = Hex("01"), kMac = Hex("02");
    ExpectTerminalError([&] { DeriveSessionKeys({}, kEnc, kMac); }, -4, "Shared secret empty.");
    EXPECT_EQ(kEnc, Hex("01"));
    EXPECT_EQ(kMac, Hex("02"));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
