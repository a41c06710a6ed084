// The simulated card's security data objects (PINs, keys, security environments, Diffie-Hellman parameters),
// stored generically: each object, named by its class byte and reference (the card-side tag BF cc rr), holds
// the content of its header template A0 and the content of each value template it has (7F41, 7F48, 7F49, A2,
// 7B, A3). PIN values and retry counters live in these templates, so PUT DATA of a PIN makes a PIN that
// VERIFY checks. Also the BER-TLV helpers the card side needs, and the run-time test RSA keys.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim {

namespace SdoClassByte {
inline constexpr std::uint8_t kPin = 0x81;
inline constexpr std::uint8_t kSecretKey = 0x8A;
inline constexpr std::uint8_t kPrivateKey = 0x90;
inline constexpr std::uint8_t kPublicKey = 0xA0;
inline constexpr std::uint8_t kDiffieHellman = 0xA1;
inline constexpr std::uint8_t kSecurityEnvironment = 0xFB;
}  // namespace SdoClassByte

// One BER-TLV element: tag bytes and value bytes.
struct TlvElement {
    Bytes tag;
    Bytes value;
};

// The elements one after another in the bytes; nothing when a tag, length or value runs past the end or a
// length uses a form other than 1 byte, 81 xx or 82 xx xx.
std::optional<std::vector<TlvElement>> ParseTlv(ByteSpan bytes);
Bytes EncodeTlv(const Bytes& tag, const Bytes& value);
Bytes EncodeTlv(const std::vector<TlvElement>& elements);
// The value of the first element with the tag among the elements encoded in content.
std::optional<Bytes> FindElement(const Bytes& content, const Bytes& tag);
// content with the element of that tag replaced (or appended when there is none).
Bytes SetElement(const Bytes& content, const Bytes& tag, const Bytes& value);
// content with each element of update replacing the one of the same tag or appended; nothing when either
// does not parse.
std::optional<Bytes> MergeElements(const Bytes& content, const Bytes& update);

struct SecurityObject {
    Bytes header;                   // the content of A0
    std::map<Bytes, Bytes> values;  // value template tag -> its content
};

// A PIN as a test sets it up.
struct PinSettings {
    std::string value;
    std::uint8_t maxTries = 3;
    std::uint8_t minLength = 4;
    std::uint8_t maxLength = 8;
};

class SecurityObjectStore {
public:
    using Key = std::pair<std::uint8_t, std::uint8_t>;  // class byte, reference

    SecurityObject* Find(std::uint8_t classByte, std::uint8_t reference);
    const SecurityObject* Find(std::uint8_t classByte, std::uint8_t reference) const;
    SecurityObject& Put(std::uint8_t classByte, std::uint8_t reference, SecurityObject object);
    std::map<Key, SecurityObject>& All() { return objects_; }

    // PIN SDO (class 81): header 9A max tries, 9B remaining tries, A1 { 8C }, A5 { 01 02 03 }; values 7F41 {
    // 80 max length, 81 min length, 82 value }.
    void AddPin(std::uint8_t reference, const PinSettings& settings);
    std::optional<std::string> PinValue(std::uint8_t reference) const;
    void SetPinValue(std::uint8_t reference, const std::string& value);
    std::optional<std::uint8_t> RemainingTries(std::uint8_t reference) const;
    void SetRemainingTries(std::uint8_t reference, std::uint8_t tries);

    // Private-key SDO (class 90) of a key of that many bytes: its header only; the value template is never
    // read.
    void AddPrivateKey(std::uint8_t reference, std::uint16_t keySize);
    // Secret-key SDO (class 8A): its header only.
    void AddSecretKey(std::uint8_t reference, std::uint16_t keySize);

private:
    std::map<Key, SecurityObject> objects_;
};

// A 2048-bit RSA key pair made with OpenSSL the first time a reference is asked for and shared by every
// profile of the process afterwards (generating one takes a noticeable fraction of a second).
std::shared_ptr<EVP_PKEY> TestRsaKey(std::uint8_t reference);

// A private key of a profile: a given key, or the process's test key of a reference, made only when first
// used (most tests never use one, and each test program would otherwise pay for the generation).
class RsaKeyPair {
public:
    RsaKeyPair() = default;
    explicit RsaKeyPair(std::uint8_t testKeyReference) : testKeyReference_(testKeyReference) {}
    explicit RsaKeyPair(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

    std::shared_ptr<EVP_PKEY> Get() const { return key_ ? key_ : TestRsaKey(testKeyReference_); }

private:
    std::uint8_t testKeyReference_ = 0;
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace Orv::CardSim
