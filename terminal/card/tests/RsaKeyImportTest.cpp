/*
 * Checks the import of RSA keys from DER into the card's key objects, using OpenSSL as the
 * independent reference. The helpers make or fetch a key, encode it as PKCS#1, PKCS#8 or a public
 * key structure, and optionally encrypt the result. The imported private components are then
 * proven by arithmetic: they must sign a value that the original public key turns back. The
 * failure tests feed damaged, mismatched or wrongly sized input and expect a definite code and
 * text, with the checked fields of the target object still empty.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "terminal/TerminalException.h"
#include "terminal/card/RsaKeyImport.h"
#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Terminal {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr NewBn() { return BnPtr(BN_new(), &BN_free); }

// Reads the bytes as an unsigned big-endian number, so leading zero padding does not change the
// value.
BnPtr ToBn(const ByteVector& bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_free);
}

// Starting from null makes OpenSSL allocate the number, which the returned pointer then owns. A
// failed lookup is reported under the parameter's name and gives an empty pointer.
BnPtr GetParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    return BnPtr(value, &BN_free);
}

// Any type other than "RSA" yields a P-256 key and ignores bits, which is why the EC callers pass
// 0.
PkeyPtr Generate(const char* type, unsigned bits) {
    PkeyPtr key(std::string(type) == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                &EVP_PKEY_free);
    EXPECT_NE(key, nullptr);
    return key;
}

// The build's RSA test key of that size (made once per build tree).
PkeyPtr RsaTestKey(unsigned bits) {
    const std::shared_ptr<EVP_PKEY> shared = Orv::Testing::CachedRsaKey("rsa-import", bits);
    // The cache's shared pointer keeps its own reference, while the returned pointer will free
    // one. Without this extra reference the key would be released once too often.
    EXPECT_EQ(EVP_PKEY_up_ref(shared.get()), 1);
    return PkeyPtr(shared.get(), &EVP_PKEY_free);
}

// An RSA key whose prime Q has the given number of bits, P having pBits.
PkeyPtr RsaKeyWithPrimeSizes(int pBits, int qBits) {
    BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr e = NewBn(), p = NewBn(), q = NewBn(), n = NewBn(), p1 = NewBn(), q1 = NewBn(), phi = NewBn(),
          d = NewBn(), dp = NewBn(), dq = NewBn(), qInv = NewBn(), gcd = NewBn();
    BN_set_word(e.get(), 65537);
    // The private exponent is the inverse of e modulo (p-1)(q-1), which exists only if the two
    // share no factor. Both primes are drawn again until the greatest common divisor is 1.
    do {
        BN_generate_prime_ex2(p.get(), pBits, 0, nullptr, nullptr, nullptr, ctx.get());
        BN_generate_prime_ex2(q.get(), qBits, 0, nullptr, nullptr, nullptr, ctx.get());
        BN_sub(p1.get(), p.get(), BN_value_one());
        BN_sub(q1.get(), q.get(), BN_value_one());
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
        BN_gcd(gcd.get(), e.get(), phi.get(), ctx.get());
    } while (!BN_is_one(gcd.get()));
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get());
    // The CRT exponents are d reduced modulo p-1 and q-1, and the coefficient is the inverse of q
    // modulo p. Swapping p and q in the coefficient would break the recombination.
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    BN_mod_inverse(qInv.get(), q.get(), p.get(), ctx.get());

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
    // The builder keeps only references to these numbers, so all of them must stay alive until
    // OSSL_PARAM_BLD_to_param has copied their values.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   &OSSL_PARAM_free);
    PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    // Must be null so that EVP_PKEY_fromdata allocates the key; the returned pointer takes
    // ownership.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(fromData.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(fromData.get(), &key, EVP_PKEY_KEYPAIR, params.get()), 1);
    return PkeyPtr(key, &EVP_PKEY_free);
}

// For an RSA key i2d_PrivateKey writes the bare PKCS#1 structure. With out null, OpenSSL allocates
// the buffer, so it is copied and then released with OPENSSL_free.
ByteVector Pkcs1Der(const EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    EXPECT_GT(length, 0);
    ByteVector der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// Wraps the key in PKCS#8, which puts an algorithm identifier around the key data. This also lets
// an EC key be presented in a valid container that the RSA import must turn down.
ByteVector Pkcs8Der(const EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    EXPECT_GT(length, 0);
    ByteVector der(out, out + length);
    OPENSSL_free(out);
    return der;
}

ByteVector PublicDer(const EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key, &out);
    EXPECT_GT(length, 0);
    ByteVector der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// AES-256-CBC with a zero IV and no padding, the plaintext first filled up to whole blocks with zeros.
ByteVector Encrypt(ByteVector plain, const ByteVector& key) {
    // Rounds up to a multiple of 16: 635 bytes become 650 / 16 * 16 = 640, while 640 stay 640.
    // With padding switched off, a partial last block would make the final step fail.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv);
    // Must follow the init call, which sets up the cipher. Without it a further block of padding
    // would be appended and the length would no longer equal the filled-up plaintext.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block satisfies the output bound of EVP_EncryptUpdate; the resize at the end cuts
    // the buffer to what was written.
    ByteVector out(plain.size() + 16);
    int written = 0, finalWritten = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &finalWritten);
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

// The size is in bytes, 128 for a 1024-bit key. It matters to the import only when the caller
// passes 0 as the size argument.
PrivateKey NewPrivateKey(std::uint16_t keySize) {
    return PrivateKey(nullptr, "01", {}, keySize, 0, 0xFF00, 0xFF00);
}

// Signs a random value below the modulus with the imported CRT components alone (Garner's recombination),
// then lets OpenSSL undo it with the original key's public half: the components are right only if the value
// returns.
void ExpectCrtComponentsWork(const PrivateKey& imported, const EVP_PKEY* original, std::size_t half) {
    // half is the expected length of each component in bytes. The presence check must be an
    // ASSERT, because the optionals are dereferenced right below; it leaves this helper only, not
    // the calling test.
    for (const auto* component :
         {&imported.GetP(), &imported.GetQ(), &imported.GetDp(), &imported.GetDq(), &imported.GetQInv()}) {
        ASSERT_TRUE(component->has_value());
        EXPECT_EQ((*component)->size(), half);
    }
    BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr p = ToBn(*imported.GetP()), q = ToBn(*imported.GetQ()), dp = ToBn(*imported.GetDp()),
          dq = ToBn(*imported.GetDq()), qInv = ToBn(*imported.GetQInv());
    BnPtr n = GetParam(original, OSSL_PKEY_PARAM_RSA_N);
    BnPtr product = NewBn();
    // P and Q must multiply to the original modulus, which rules out components of another key
    // before any signing.
    BN_mul(product.get(), p.get(), q.get(), ctx.get());
    EXPECT_EQ(BN_cmp(product.get(), n.get()), 0);

    BnPtr message = NewBn(), m1 = NewBn(), m2 = NewBn(), h = NewBn(), signature = NewBn();
    BN_rand_range(message.get(), n.get());
    // Worked with p=11, q=3, dp=7, dq=1, qInv=4 and message 5: m1 = 5^7 mod 11 = 3, m2 = 5 mod 3 =
    // 2, h = (3-2)*4 mod 11 = 4, signature = 4*3+2 = 14. With e=3 the public key gives 14^3 mod 33
    // = 5 again.
    BN_mod_exp(m1.get(), message.get(), dp.get(), p.get(), ctx.get());
    BN_mod_exp(m2.get(), message.get(), dq.get(), q.get(), ctx.get());
    // m2 can exceed m1; the modular subtraction then still gives a value from 0 to p-1 rather than
    // a negative one.
    BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get());
    BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), ctx.get());
    BN_mul(signature.get(), h.get(), q.get(), ctx.get());
    BN_add(signature.get(), signature.get(), m2.get());

    const int modulusLength = BN_num_bytes(n.get());
    ByteVector signatureBytes(static_cast<std::size_t>(modulusLength));
    // Raw RSA input is given at the full modulus length, so a signature with a leading zero byte
    // is padded on the left.
    BN_bn2binpad(signature.get(), signatureBytes.data(), modulusLength);
    PkeyCtxPtr verify(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(original), nullptr),
                      &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(verify.get()), 1);
    // Without padding the recovered block is the plain power modulo n; a padding mode would reject
    // the random value for lacking its format.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_NO_PADDING), 1);
    ByteVector recovered(signatureBytes.size());
    size_t recoveredLength = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(verify.get(), recovered.data(), &recoveredLength, signatureBytes.data(),
                                      signatureBytes.size()),
              1);
    recovered.resize(recoveredLength);
    // Compared as numbers, since the recovered block has leading zeros when the message is short.
    EXPECT_EQ(BN_cmp(ToBn(recovered).get(), message.get()), 0);
}

TEST(RsaKeyImportTest, PrivateKeyFromPkcs1AndPkcs8GivesWorkingCrtComponents) {
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const PkeyPtr key = RsaTestKey(bits);
        // For 1024 bits the key size is 128 bytes and each component 64; for 2048 bits they are
        // 256 and 128.
        const auto keySize = static_cast<std::uint16_t>(bits / 8);
        for (const ByteVector& der : {Pkcs1Der(key.get()), Pkcs8Der(key.get())}) {
            // The object's own size is 0, so the import can succeed only by using the size passed
            // to it.
            PrivateKey imported = NewPrivateKey(0);
            ImportRsaPrivateKey(der, {}, imported, keySize);
            ExpectCrtComponentsWork(imported, key.get(), bits / 16);
            EXPECT_EQ(imported.GetKeySize(), 0) << "the import fills components only";
        }
    }
}

TEST(RsaKeyImportTest, ShortComponentsAreLeftPaddedToHalfTheKeySize) {
    const PkeyPtr key = RsaKeyWithPrimeSizes(512, 504);  // Q is 63 bytes long
    PrivateKey imported = NewPrivateKey(128);
    ImportRsaPrivateKey(Pkcs1Der(key.get()), {}, imported, 0);  // 0 takes the object's own key size
    ASSERT_TRUE(imported.GetQ().has_value());
    EXPECT_EQ(imported.GetQ()->size(), 64u);
    // Q has 504 bits and so 63 bytes, the first of them nonzero. A zero in front of 64 bytes can
    // therefore only be the padding.
    EXPECT_EQ(imported.GetQ()->front(), 0x00);
    ExpectCrtComponentsWork(imported, key.get(), 64);
}

TEST(RsaKeyImportTest, EncryptedPrivateKeyIsDecryptedWithTheGivenKey) {
    // AES-256 takes a 32-byte key, and Encrypt reads that many bytes from it without checking the
    // length.
    const ByteVector aesKey(32, 0x5C);
    PkeyPtr key = RsaTestKey(1024);
    ByteVector encrypted = Encrypt(Pkcs8Der(key.get()), aesKey);
    // A ciphertext that happens to start with 30 82 would be taken as plain DER; draw another key then.
    while (encrypted[0] == 0x30 && encrypted[1] == 0x82) {
        // Key and IV are fixed, so encrypting the same RSA key again would give the same bytes. A
        // freshly generated one is needed, and key is reassigned so that the final check compares
        // with the key actually encrypted.
        key = Generate("RSA", 1024);
        encrypted = Encrypt(Pkcs8Der(key.get()), aesKey);
    }

    PrivateKey imported = NewPrivateKey(128);
    ImportRsaPrivateKey(encrypted, aesKey, imported, 128);
    ExpectCrtComponentsWork(imported, key.get(), 64);
}

TEST(RsaKeyImportTest, PrivateKeyFailures) {
    const PkeyPtr rsa = RsaTestKey(1024);
    const PkeyPtr ec = Generate("EC", 0);
    const ByteVector aesKey(32, 0x5C);
    const ByteVector encrypted = Encrypt(Pkcs1Der(rsa.get()), aesKey);
    ByteVector truncated = Pkcs1Der(rsa.get());
    // Half of the encoding keeps its 30 82 start, so it is taken as plain DER and must fail in
    // parsing, not at the prefix check.
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* name;
        ByteVector data;
        ByteVector decryptionKey;
        std::uint16_t keySize;
        int code;
        const char* message;
    };
    // Input that is too short and sizes that are unknown or too small give -4 with a specific
    // text; data that yields no RSA key gives -1 with one common text. In the last row each prime
    // has 128 bytes, but a size of 128 leaves only 64 per component.
    const Case cases[] = {
        {"one byte", ByteVector{0x30}, {}, 128, -4, "Private key too small"},
        {"nothing", {}, {}, 128, -4, "Private key too small"},
        {"not 30 82, no key",
         ByteVector{0x30, 0x81, 0x00, 0x00},
         {},
         128,
         -1,
         "Error getting private key from passed data."},
        {"encrypted, no key", encrypted, {}, 128, -1, "Error getting private key from passed data."},
        {"encrypted, wrong key", encrypted, ByteVector(32, 0x11), 128, -1,
         "Error getting private key from passed data."},
        {"encrypted, short key", encrypted, ByteVector(16, 0x5C), 128, -1,
         "Error getting private key from passed data."},
        {"not whole blocks", ByteVector(encrypted.begin(), encrypted.end() - 1), aesKey, 128, -1,
         "Error getting private key from passed data."},
        {"truncated DER", truncated, {}, 128, -1, "Error getting private key from passed data."},
        {"not RSA", Pkcs8Der(ec.get()), {}, 128, -1, "Error getting private key from passed data."},
        {"unknown size", Pkcs1Der(rsa.get()), {}, 192, -4, "Unknown key size."},
        {"unknown own size", Pkcs1Der(rsa.get()), {}, 0, -4, "Unknown key size."},
        {"key larger than size",
         Pkcs1Der(RsaTestKey(2048).get()),
         {},
         128,
         -4,
         "Private key does not fit the key size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object's own size is 0 as well, so the row that passes 0 finds no usable size in
        // either place.
        PrivateKey imported = NewPrivateKey(0);
        try {
            ImportRsaPrivateKey(c.data, c.decryptionKey, imported, c.keySize);
            ADD_FAILURE() << "expected an exception";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
        // A failed import must leave the object without these components, also when parsing
        // succeeded and only the size was refused.
        EXPECT_FALSE(imported.GetP().has_value());
        EXPECT_FALSE(imported.GetQInv().has_value());
    }
}

TEST(RsaKeyImportTest, PublicKeyGivesMinimalExponentAndModulus) {
    const PkeyPtr key = RsaTestKey(2048);
    PublicKey imported(nullptr, "01", {}, 256, 0xFF00, 0xFF00);
    ImportRsaPublicKey(PublicDer(key.get()), imported);
    // 65537 is 01 00 01, three bytes with no leading zero.
    EXPECT_EQ(imported.GetExponent(), (ByteVector{0x01, 0x00, 0x01}));
    ASSERT_TRUE(imported.GetModulus().has_value());
    // A 2048-bit modulus has its top bit set, so DER stores it as 257 bytes with a leading zero to
    // keep it positive. The import must drop that byte.
    EXPECT_EQ(imported.GetModulus()->size(), 256u);
    EXPECT_EQ(BN_cmp(ToBn(*imported.GetModulus()).get(), GetParam(key.get(), OSSL_PKEY_PARAM_RSA_N).get()),
              0);
    EXPECT_FALSE(imported.GetValue5F4C().has_value());
}

TEST(RsaKeyImportTest, PublicKeyFailures) {
    const PkeyPtr ec = Generate("EC", 0);
    ByteVector truncated = PublicDer(RsaTestKey(1024).get());
    truncated.pop_back();
    // In turn: a valid key of the wrong kind, an encoding whose stated length runs one byte past
    // the data, no data, and an empty sequence. All four give the same code and text.
    for (const ByteVector& der : {PublicDer(ec.get()), truncated, ByteVector{}, ByteVector{0x30, 0x00}}) {
        PublicKey imported(nullptr, "01", {}, 128, 0xFF00, 0xFF00);
        try {
            ImportRsaPublicKey(der, imported);
            ADD_FAILURE() << "expected an exception";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), -1);
            EXPECT_EQ(e.GetMessage(), "Error getting public key from passed data.");
        }
        EXPECT_FALSE(imported.GetModulus().has_value());
        EXPECT_FALSE(imported.GetExponent().has_value());
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
