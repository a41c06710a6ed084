// RSA key import with OpenSSL. Secret intermediate buffers are wiped before they are released.
#include "terminal/card/RsaKeyImport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "terminal/Aes.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using SecretBnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

constexpr std::size_t AesKeyLength = 32;
constexpr std::size_t AesBlockLength = 16;

// OpenSSL records failed calls in a per-thread error queue. Clearing it keeps a later, unrelated
// check from picking up these errors.
[[noreturn]] void ThrowNoPrivateKey() {
    ERR_clear_error();
    throw TerminalException(TerminalError::InternalError, "Error getting private key from passed data.");
}

// 30 is the DER SEQUENCE tag and 82 says that two length bytes follow: 30 82 02 5C announces 604
// bytes. A shorter form such as 30 81 does not match.
bool StartsWithLongSequence(const ByteVector& data) {
    return data.size() >= 2 && data[0] == 0x30 && data[1] == 0x82;
}

// PKCS #1 RSAPrivateKey or PKCS #8 PrivateKeyInfo, recognised automatically; empty on failure.
PkeyPtr DecodePrivateKey(const ByteVector& der) {
    // The decoder takes its length as a long, which on some platforms is narrower than size_t, so
    // larger input is refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return {nullptr, &EVP_PKEY_free};
    // The decoder moves the pointer it is given, so it gets a separate variable.
    const unsigned char* cursor = der.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
    return key;
}

// AES-256-CBC, zero IV: the plaintext has the ciphertext's length. False when the key or the data does not
// fit the cipher.
bool Decrypt(const ByteVector& data, const ByteVector& key, SecretBytes& plain) {
    // 48 bytes of data pass, 50 do not. On false the importer's key stays null, which ends in the
    // same error as data that cannot be decoded.
    if (key.size() != AesKeyLength || data.empty() || data.size() % AesBlockLength != 0) return false;
    constexpr std::int32_t kCbc = 0;
    Aes cipher(key, 256, kCbc);
    // The ciphertext is copied into the caller's secret buffer and deciphered in place there.
    plain.Get() = data;
    cipher.Decrypt(plain.Get());
    return true;
}

// Sizes are in bytes, not bits: a 2048-bit modulus has 256 bytes and each of its CRT components
// fits in 128.
std::size_t HalfSize(std::uint16_t keySize) {
    switch (keySize) {
        case 256:
            return 128;
        case 128:
            return 64;
        default:
            throw TerminalException(TerminalError::InvalidArgument, "Unknown key size.");
    }
}

// One CRT component, big-endian and left-padded with zeros to exactly size bytes.
void ReadComponent(const EVP_PKEY* key, const char* name, std::size_t size, SecretBytes& out) {
    BIGNUM* raw = nullptr;
    // Because raw is null, OpenSSL allocates the number and the caller owns it. The guard below
    // clears its digits as it frees it.
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || raw == nullptr) ThrowNoPrivateKey();
    SecretBnPtr value(raw, &BN_clear_free);
    out.Get().assign(size, 0);
    // BN_bn2binpad returns -1 when the number needs more than size bytes. A 127-byte value gets
    // one leading zero at size 128 and is refused at size 64.
    if (BN_bn2binpad(value.get(), out.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        throw TerminalException(TerminalError::InvalidArgument, "Private key does not fit the key size.");
    }
}

// The buffer is sized from the number itself, so no padding is added: exponent 65537 becomes 01 00
// 01. The value is public, so it is freed without clearing.
ByteVector ReadPublicNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || raw == nullptr) {
        ERR_clear_error();
        throw TerminalException(TerminalError::InternalError, "Error getting public key from passed data.");
    }
    BnPtr value(raw, &BN_free);
    ByteVector bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), bytes.data());
    return bytes;
}

}  // namespace

void ImportRsaPrivateKey(const ByteVector& data, const ByteVector& decryptionKey, PrivateKey& privateKey,
                         std::uint16_t keySize) {
    if (data.size() < 2) throw TerminalException(TerminalError::InvalidArgument, "Private key too small");

    // The key stays null on every route that fails, so one check after the branches covers them
    // together.
    PkeyPtr key(nullptr, &EVP_PKEY_free);
    if (StartsWithLongSequence(data)) {
        key = DecodePrivateKey(data);
    } else if (!decryptionKey.empty()) {
        // The buffer lives just for this block, so the decrypted key is wiped as soon as it has
        // been parsed.
        SecretBytes plain;
        if (Decrypt(data, decryptionKey, plain)) key = DecodePrivateKey(plain.Get());
    }
    // The decoder also accepts other key types, such as EC, which lack the components read below.
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) ThrowNoPrivateKey();

    // With keySize 0 and an object whose key size is 256, half is 128. Other sizes throw before
    // any component is extracted.
    const std::size_t half = HalfSize(keySize != 0 ? keySize : privateKey.GetKeySize());

    // The components are p, q, d mod (p-1), d mod (q-1) and the inverse of q mod p. The private
    // exponent d itself is not fetched.
    SecretBytes p, q, dp, dq, qInv;
    ReadComponent(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half, p);
    ReadComponent(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half, q);
    ReadComponent(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half, dp);
    ReadComponent(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half, dq);
    ReadComponent(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half, qInv);

    // Every component is read before any is stored, so a failure leaves the key object as it was.
    privateKey.SetP(p.Get());
    privateKey.SetQ(q.Get());
    privateKey.SetDp(dp.Get());
    privateKey.SetDq(dq.Get());
    privateKey.SetQInv(qInv.Get());
}

void ImportRsaPublicKey(const ByteVector& der, PublicKey& publicKey) {
    PkeyPtr key(nullptr, &EVP_PKEY_free);
    // Input that is too long leaves the key null and fails below like undecodable data.
    if (der.size() <= static_cast<std::size_t>(LONG_MAX)) {
        const unsigned char* cursor = der.data();
        key.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    }
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        ERR_clear_error();
        throw TerminalException(TerminalError::InternalError, "Error getting public key from passed data.");
    }
    // Both numbers are read before either is stored, so a failed read leaves the key object
    // unchanged.
    ByteVector exponent = ReadPublicNumber(key.get(), OSSL_PKEY_PARAM_RSA_E);
    ByteVector modulus = ReadPublicNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
    publicKey.SetExponent(exponent);
    publicKey.SetModulus(modulus);
}

}  // namespace Orv::Middleware::Terminal
