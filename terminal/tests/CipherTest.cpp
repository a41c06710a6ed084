// TDes and Aes against published vectors and against OpenSSL's own ciphers, the CBC chain kept across calls,
// ECB's one-block rule and the refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "terminal/Aes.h"
#include "terminal/TDes.h"
#include "terminal/tests/CryptoTestSupport.h"

namespace Orv::Middleware::Terminal {
namespace {

using TestSupport::ExpectTerminalError;
using TestSupport::Hex;
using TestSupport::ToHex;

// One-shot encryption with an EVP cipher, padding off: the independent reference.
ByteVector EvpEncrypt(const EVP_CIPHER* cipher, const ByteVector& key, const ByteVector& iv,
                      const ByteVector& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 32 spare bytes leave room for whatever EVP may write beyond the input length; the vector
    // is cut to the real size at the end.
    ByteVector out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // An empty iv is passed as null, which is how the ECB callers use this helper.
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr), 1);
    // Padding must go off before the final call, or that call would append a block, turning 16 DES
    // bytes into 24. Without padding, input that isn't whole blocks makes the final call fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// Key2 is 16 bytes, K1 and K2 with K1 used again as the third key; Key3 is 24 bytes with three
// different parts. The tests below share both and never change them.
const ByteVector Key2 = Hex("AB94FDECF2674FDF B9B391F85D7F76F2");
const ByteVector Key3 = Hex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");

TEST(TDesTest, SingleDesMatchesTheClassicVectorInBothModes) {
    TDes ecb(Hex("133457799BBCDFF1"), TDes::ModeEcb);
    ByteVector block = Hex("0123456789ABCDEF");
    ecb.Encrypt(block);
    EXPECT_EQ(ToHex(block), "85E813540F0AB405");
    ecb.Decrypt(block);
    EXPECT_EQ(ToHex(block), "0123456789ABCDEF");

    // Mode 0 chains blocks, starting from a zero IV. XOR with zero changes nothing, so the first
    // block equals the ECB result, while the second equal plaintext block is mixed with the first
    // ciphertext and must differ.
    TDes cbc(Hex("133457799BBCDFF1"), 0);
    ByteVector twoBlocks = Hex("0123456789ABCDEF 0123456789ABCDEF");
    cbc.Encrypt(twoBlocks);
    EXPECT_EQ(ToHex(twoBlocks).substr(0, 16), "85E813540F0AB405");
    EXPECT_NE(ToHex(twoBlocks).substr(16), "85E813540F0AB405");
}

// Published two-key triple-DES CBC example with a zero IV (ICAO 9303 basic access control).
TEST(TDesTest, TwoKeyCbcMatchesPublishedExampleAndDecryptsBack) {
    const ByteVector plain = Hex("781723860C06C226 4608F919887022120B795240CB7049B01C19B33E32804F0B");
    const ByteVector cipher = Hex("72C29C2371CC9BDB 65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2");
    TDes tdes(Key2, 0);
    EXPECT_TRUE(tdes.IsTwoKey());
    ByteVector out;
    tdes.Encrypt(plain, out);
    EXPECT_EQ(out, cipher);

    // A fresh object is needed here: after encrypting, tdes holds the last ciphertext block as its
    // IV and would decrypt the first block wrongly.
    TDes back(Key2, 0);
    back.Decrypt(out);
    EXPECT_EQ(out, plain);
}

// Encrypts and decrypts in pieces and compares with one EVP call over the whole text, for 8-, 16-
// and 24-byte keys. If a call restarted from the original IV, the first block of the second piece
// would come out wrong.
TEST(TDesTest, CbcCallsOnOneObjectContinueOneChain) {
    for (const ByteVector& key : {Hex("133457799BBCDFF1"), Key2, Key3}) {
        SCOPED_TRACE(key.size());
        // EVP's two-key cipher takes the 16-byte key as it is; the three-key cipher needs 24
        // bytes, which the loop below builds for single DES.
        const EVP_CIPHER* reference = key.size() == 16 ? EVP_des_ede_cbc() : EVP_des_ede3_cbc();
        // Single DES is three-key triple DES with K1 = K2 = K3.
        ByteVector referenceKey = key;
        // Appends the 8-byte key twice, giving 8, 16 and then 24 bytes. Other key sizes skip the
        // loop.
        while (key.size() == 8 && referenceKey.size() < 24)
            referenceKey.insert(referenceKey.end(), key.begin(), key.end());
        const ByteVector iv = Hex("0011223344556677");
        const ByteVector plain = Hex("000102030405060708090A0B0C0D0E0F 1011121314151617 18191A1B1C1D1E1F");
        const ByteVector whole = EvpEncrypt(reference, referenceKey, iv, plain);

        TDes tdes(key, 0);
        tdes.SetIv(iv);
        ByteVector first(plain.begin(), plain.begin() + 16), second(plain.begin() + 16, plain.end());
        tdes.Encrypt(first);
        // After encryption the IV is the last ciphertext block, here bytes 8 to 15 of the piece.
        EXPECT_EQ(tdes.GetIv(), ByteVector(first.end() - 8, first.end()));
        tdes.Encrypt(second);
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, whole);

        TDes decrypting(key, 0);
        decrypting.SetIv(iv);
        // The cut at 8 bytes differs from the 16 used for encrypting, since the chain must not
        // depend on how the data is divided.
        ByteVector a(whole.begin(), whole.begin() + 8), b(whole.begin() + 8, whole.end());
        decrypting.Decrypt(a);
        // Decryption chains on the ciphertext it read, not on the plaintext it wrote. As a is
        // decrypted in place, that block has to be saved before it is overwritten; the expected
        // value comes from whole for the same reason.
        EXPECT_EQ(decrypting.GetIv(), ByteVector(whole.begin(), whole.begin() + 8));
        decrypting.Decrypt(b);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_EQ(a, plain);
    }
}

// No SetIv call is made, so this fixes the starting IV of a new object at eight zero bytes.
TEST(TDesTest, TwoKeyCbcOnZerosEqualsTripleDesWithZeroIv) {
    TDes tdes(Key2, 0);
    ByteVector zeros(16, 0);
    tdes.Encrypt(zeros);
    EXPECT_EQ(zeros, EvpEncrypt(EVP_des_ede_cbc(), Key2, ByteVector(8, 0), ByteVector(16, 0)));
}

TEST(TDesTest, ThreeKeyUsesAllThreeParts) {
    const ByteVector plain = Hex("4E6F772069732074");
    TDes three(Key3, TDes::ModeEcb);
    EXPECT_FALSE(three.IsTwoKey());
    ByteVector out;
    three.Encrypt(plain, out);
    EXPECT_EQ(out, EvpEncrypt(EVP_des_ede3_ecb(), Key3, {}, plain));

    // The first 16 bytes of Key3 form a two-key key that uses K1 again in place of K3. Equal
    // results would mean that the third part was ignored.
    ByteVector twoKeyForm(Key3.begin(), Key3.begin() + 16);
    ByteVector asTwoKey;
    TDes(twoKeyForm, TDes::ModeEcb).Encrypt(plain, asTwoKey);
    EXPECT_NE(out, asTwoKey);
}

// Three equal blocks go in and only bytes 0 to 7 change, so a caller with more data must call once
// per block. The IV stays zero because ECB keeps no chain.
TEST(TDesTest, EcbTransformsOnlyTheFirstBlock) {
    ByteVector buffer = Hex("0123456789ABCDEF 0123456789ABCDEF 0123456789ABCDEF");
    TDes tdes(Key2, TDes::ModeEcb);
    tdes.Encrypt(buffer);
    EXPECT_EQ(ByteVector(buffer.begin(), buffer.begin() + 8),
              EvpEncrypt(EVP_des_ede_ecb(), Key2, {}, Hex("0123456789ABCDEF")));
    EXPECT_EQ(ToHex(ByteVector(buffer.begin() + 8, buffer.end())), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(tdes.GetIv(), ByteVector(8, 0));
}

TEST(TDesTest, CopyCarriesKeyAndChainState) {
    TDes original(Key2, 0);
    ByteVector block = Hex("0001020304050607");
    // This first block moves the chain off its zero IV, so a copy that took only the key would
    // give a different result. The original then encrypts before the copy does, which would also
    // expose an IV shared between the two.
    original.Encrypt(block);
    TDes copy = original;
    ByteVector a = Hex("08090A0B0C0D0E0F"), b = a;
    original.Encrypt(a);
    copy.Encrypt(b);
    EXPECT_EQ(a, b);
}

TEST(TDesTest, RefusesBadKeysIvsAndPartialBlocksWithoutChangingData) {
    // These sizes surround the accepted 8, 16 and 24, and 32 shows that a longer key isn't cut
    // down.
    for (std::size_t size : {0u, 7u, 9u, 15u, 17u, 23u, 25u, 32u}) {
        ExpectTerminalError([&] { TDes(ByteVector(size, 1), 0); }, -4, "Invalid TDES key size.");
    }
    TDes tdes(Key2, 0);
    for (std::size_t size : {0u, 7u, 9u, 16u}) {
        ExpectTerminalError([&] { tdes.SetIv(ByteVector(size, 1)); }, -4, "Invalid IV size. Size must be 8");
    }
    // A refused IV leaves the old one in place.
    EXPECT_EQ(tdes.GetIv(), ByteVector(8, 0));

    for (std::int32_t mode : {0, TDes::ModeEcb}) {
        TDes cipher(Key2, mode);
        for (std::size_t size : {1u, 7u, 9u, 15u}) {
            const ByteVector original(size, 0xA5);
            ByteVector buffer = original;
            ExpectTerminalError([&] { cipher.Encrypt(buffer); }, -4,
                                "Invalid data size. Size must be a multiple of 8");
            ExpectTerminalError([&] { cipher.Decrypt(buffer); }, -4,
                                "Invalid data size. Size must be a multiple of 8");
            EXPECT_EQ(buffer, original);
            // The one-byte marker shows that the size check comes before the output vector is
            // resized or written.
            ByteVector output = Hex("01");
            ExpectTerminalError([&] { cipher.Encrypt(original, output); }, -4,
                                "Invalid data size. Size must be a multiple of 8");
            EXPECT_EQ(output, Hex("01"));
        }
        EXPECT_EQ(cipher.GetIv(), ByteVector(8, 0));
        // Zero bytes is a multiple of 8, so an empty buffer is accepted in both modes and stays
        // empty.
        ByteVector empty;
        cipher.Encrypt(empty);
        EXPECT_TRUE(empty.empty());
    }
}

// FIPS-197 appendix C: one block under 128-, 192- and 256-bit keys.
TEST(AesTest, EcbMatchesFips197ExamplesAndTouchesOnlyTheFirstBlock) {
    struct Case {
        std::uint32_t bits;
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const ByteVector plain = Hex("00112233445566778899aabbccddeeff");
    // This second block must come back untouched from both calls, as ECB handles one 16-byte block
    // per call.
    const ByteVector tail = Hex("fedcba98765432100123456789abcdef");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Aes aes(Hex(c.key), c.bits, Aes::ModeEcb);
        ByteVector buffer = plain;
        buffer.insert(buffer.end(), tail.begin(), tail.end());
        aes.Encrypt(buffer);
        EXPECT_EQ(ByteVector(buffer.begin(), buffer.begin() + 16), Hex(c.cipher));
        EXPECT_EQ(ByteVector(buffer.begin() + 16, buffer.end()), tail);
        // The same object can decrypt at once, because ECB leaves no chain state behind.
        aes.Decrypt(buffer);
        EXPECT_EQ(ByteVector(buffer.begin(), buffer.begin() + 16), plain);
        EXPECT_EQ(ByteVector(buffer.begin() + 16, buffer.end()), tail);
    }
}

// SP 800-38A F.2.1/F.2.2 and F.2.5/F.2.6, split over two calls to show the chain carried in the IV.
TEST(AesTest, CbcMatchesSp80038aAcrossCallsAndKeepsTheIvTail) {
    const ByteVector plain =
        Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        std::uint32_t bits;
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {128, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    // Aes takes a 32-byte IV although CBC uses only the first 16 bytes. The C3 filler in the other
    // half shows that chaining never writes there.
    const ByteVector ivTail(16, 0xC3);
    ByteVector iv = Hex("000102030405060708090a0b0c0d0e0f");
    iv.insert(iv.end(), ivTail.begin(), ivTail.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Aes aes(Hex(c.key), c.bits, Aes::ModeCbc);
        aes.SetIv(iv);
        // Splits the 64 bytes into 16 and 48, so the second call must start from the first
        // ciphertext block to match the published result.
        ByteVector first(plain.begin(), plain.begin() + 16), rest(plain.begin() + 16, plain.end());
        aes.Encrypt(first);
        aes.Encrypt(rest);
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first, Hex(c.cipher));
        // Taking begin and end from separate calls works only if GetIv returns a reference to one
        // and the same vector.
        EXPECT_EQ(ByteVector(aes.GetIv().begin(), aes.GetIv().begin() + 16),
                  ByteVector(first.end() - 16, first.end()));
        EXPECT_EQ(ByteVector(aes.GetIv().begin() + 16, aes.GetIv().end()), ivTail);

        Aes decrypting(Hex(c.key), c.bits, Aes::ModeCbc);
        decrypting.SetIv(iv);
        ByteVector out;
        // The decrypting object starts again from the original IV and takes all four blocks in one
        // call, which shows that the split on the encrypting side leaves no trace.
        decrypting.Decrypt(first, out);
        EXPECT_EQ(out, plain);
    }
}

TEST(AesTest, RefusesBadKeysModesIvsAndPartialBlocks) {
    struct KeyCase {
        std::size_t keySize;
        std::uint32_t bits;
    };
    // The byte count must match the stated bits and the bits must be a real AES size. 16 bytes
    // with 192 bits fails the first rule; 8 bytes with 64 bits agrees with itself but fails the
    // second.
    for (const KeyCase& c : {KeyCase{16, 192}, KeyCase{32, 128}, KeyCase{24, 256}, KeyCase{8, 64},
                             KeyCase{0, 0}, KeyCase{20, 160}, KeyCase{64, 512}}) {
        ExpectTerminalError([&] { Aes(ByteVector(c.keySize, 1), c.bits, Aes::ModeCbc); }, -4,
                            "Invalid AES key size.");
    }

    // The constructor accepts an unknown mode, and the refusal comes only with the first Encrypt
    // or Decrypt. The block has a valid length, so the mode is the sole reason for it.
    Aes other(ByteVector(16, 1), 128, 2);
    ByteVector block(16, 7);
    ExpectTerminalError([&] { other.Encrypt(block); }, -4, "Only AES CBC and ECB supported.");
    ExpectTerminalError([&] { other.Decrypt(block); }, -4, "Only AES CBC and ECB supported.");
    EXPECT_EQ(block, ByteVector(16, 7));

    Aes aes(ByteVector(32, 1), 256, Aes::ModeCbc);
    // 16 is refused even though it is the AES block size; only the full 32 bytes will do.
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        ExpectTerminalError([&] { aes.SetIv(ByteVector(size, 1)); }, -4, "Invalid IV size. Size must be 32");
    }
    // 40 is a multiple of the DES block size but not of 16, so a check carried over from TDes
    // would let it through.
    for (std::size_t size : {1u, 15u, 17u, 40u}) {
        ByteVector buffer(size, 0x5A);
        ExpectTerminalError([&] { aes.Encrypt(buffer); }, -4,
                            "Invalid data size. Size must be a multiple of 16");
        ExpectTerminalError([&] { aes.Decrypt(buffer); }, -4,
                            "Invalid data size. Size must be a multiple of 16");
        EXPECT_EQ(buffer, ByteVector(size, 0x5A));
    }
    EXPECT_EQ(aes.GetIv(), ByteVector(32, 0));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
