// Security data objects; secret fields are wiped before their memory is given up.
#include "terminal/card/SecurityDataObject.h"

#include <openssl/crypto.h>

#include <utility>

namespace Orv::Middleware::Terminal {

namespace {

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away. The field stays present at its old size, filled with zeros.
void Wipe(std::optional<ByteVector>& secret) {
    if (secret && !secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
}

// Makes the field present with exactly the given bytes (also none), wiping what it held.
void SetSecret(std::optional<ByteVector>& field, const ByteVector& value) {
    // The old bytes are cleared before the new ones are copied, so value must not refer to the
    // field's own contents.
    Wipe(field);
    if (!field) field.emplace();
    // A fresh buffer, so no old bytes linger in spare capacity.
    ByteVector fresh(value.begin(), value.end());
    // After the swap, fresh holds the field's former buffer: when 64 bytes replace 128, the
    // 128-byte buffer is the one released here. For a field that was absent it is empty.
    field->swap(fresh);
    if (!fresh.empty()) OPENSSL_cleanse(fresh.data(), fresh.size());
}

}  // namespace

// The identifier and access rules are taken by value and moved on, so a caller passing temporaries
// pays for no extra copy.
SecurityDataObject::SecurityDataObject(Card* card, std::string identifier, ByteVector accessRules,
                                       std::uint8_t maxTries, std::uint8_t remainingTries,
                                       std::uint16_t word9C, std::uint16_t word9D)
    : ComplexCardObject(card, std::move(identifier)),
      accessRules_(std::move(accessRules)),
      maxTries_(maxTries),
      remainingTries_(remainingTries),
      word9D_(word9D),
      word9C_(word9C) {}

SecurityDataObject::~SecurityDataObject() = default;

// The identifier must be the PIN reference as hexadecimal text, since Verify, Change and Unblock
// turn it into the reference byte of their commands. The PIN value is not an argument and comes
// through SetValue.
Pin::Pin(Card* card, std::string identifier, ByteVector accessRules, std::uint8_t maxTries,
         std::uint8_t remainingTries, std::uint16_t word9C, std::uint16_t word9D, std::uint8_t a5Byte01,
         std::uint8_t a5Byte02, std::uint8_t a5Byte03)
    : SecurityDataObject(card, std::move(identifier), std::move(accessRules), maxTries, remainingTries,
                         word9C, word9D),
      a5Byte01_(a5Byte01),
      a5Byte02_(a5Byte02),
      a5Byte03_(a5Byte03) {}

// A vector frees its memory without clearing it, so the wipe has to run here, before the members
// are destroyed.
Pin::~Pin() { Wipe(value_); }

void Pin::SetValue(const ByteVector& value) { SetSecret(value_, value); }

// Keys pass 0 for both try counts. For an RSA private key, keySize is the modulus length in bytes,
// which ImportRsaPrivateKey falls back on when its own argument is 0.
KeyBase::KeyBase(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
                 std::uint16_t word9C, std::uint16_t word9D)
    : SecurityDataObject(card, std::move(identifier), std::move(accessRules), 0, 0, word9C, word9D),
      keySize_(keySize) {}

KeyBase::~KeyBase() = default;

PrivateKey::PrivateKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
                       std::uint8_t byte9E, std::uint16_t word9C, std::uint16_t word9D)
    : KeyBase(card, std::move(identifier), std::move(accessRules), keySize, word9C, word9D),
      byte9E_(byte9E) {}

// A secret field added to this class needs its own Wipe here, as nothing clears it otherwise.
PrivateKey::~PrivateKey() {
    Wipe(p_);
    Wipe(q_);
    Wipe(qInv_);
    Wipe(dp_);
    Wipe(dq_);
}

// The setters store the bytes as given and check no length. ImportRsaPrivateKey pads the
// components to half the modulus length before calling them.
void PrivateKey::SetP(const ByteVector& value) { SetSecret(p_, value); }
void PrivateKey::SetQ(const ByteVector& value) { SetSecret(q_, value); }
void PrivateKey::SetQInv(const ByteVector& value) { SetSecret(qInv_, value); }
void PrivateKey::SetDp(const ByteVector& value) { SetSecret(dp_, value); }
void PrivateKey::SetDq(const ByteVector& value) { SetSecret(dq_, value); }

PublicKey::PublicKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
                     std::uint16_t word9C, std::uint16_t word9D)
    : KeyBase(card, std::move(identifier), std::move(accessRules), keySize, word9C, word9D) {}

// The modulus and exponent are public, so nothing is wiped.
PublicKey::~PublicKey() = default;

SecretKey::SecretKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
                     std::uint16_t word9C, std::uint16_t word9D)
    : KeyBase(card, std::move(identifier), std::move(accessRules), keySize, word9C, word9D) {}

SecretKey::~SecretKey() {
    Wipe(value90_);
    Wipe(value91_);
}

// The two values are independent: setting one leaves the other as it was, present or absent.
void SecretKey::SetValue90(const ByteVector& value) { SetSecret(value90_, value); }
void SecretKey::SetValue91(const ByteVector& value) { SetSecret(value91_, value); }

// Environments take no header words or try counts from the caller: both words get the default and
// both counts are 0.
SecurityEnvironment::SecurityEnvironment(Card* card, std::string identifier, ByteVector accessRules,
                                         ByteVector crtData)
    : SecurityDataObject(card, std::move(identifier), std::move(accessRules), 0, 0, DefaultHeaderWord,
                         DefaultHeaderWord),
      crtData_(std::move(crtData)) {}

SecurityEnvironment::~SecurityEnvironment() = default;

// As with environments, the caller supplies no header words or tries. The size is stored
// unchecked.
DiffieHellman::DiffieHellman(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t size)
    : SecurityDataObject(card, std::move(identifier), std::move(accessRules), 0, 0, DefaultHeaderWord,
                         DefaultHeaderWord),
      size_(size) {}

DiffieHellman::~DiffieHellman() = default;

}  // namespace Orv::Middleware::Terminal
