// The security data object store, its BER-TLV helpers and the run-time test RSA keys.
#include "testing/cardsim/SecurityObjects.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

#include "testing/support/CachedKeys.h"

namespace Orv::CardSim {
namespace {

const Bytes kHeaderTag{0xA0};
const Bytes kPinValuesTag{0x7F, 0x41};
const Bytes kMaxTries{0x9A};
const Bytes kRemainingTries{0x9B};
// Tags have meaning only within their template: 0x80 is the maximum length inside the PIN values,
// while the key headers below use the same byte for the key size.
const Bytes kMaxLength{0x80};
const Bytes kMinLength{0x81};
const Bytes kPinValue{0x82};

// Compact access rules as a card would carry them; the host takes them as they are.
const Bytes kPinAccessRules{0x8C, 0x03, 0x06, 0x00, 0x12};
const Bytes kKeyAccessRules{0x8C, 0x04, 0x0D, 0x12, 0x12, 0xFF};

// Picks the shortest BER form: 127 becomes 7F, 128 becomes 81 80 and 300 becomes 82 01 2C.
// ParseTlv reads no longer form than 82, so larger values throw instead of being truncated.
Bytes EncodeLength(std::size_t length) {
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    if (length <= 0xFF) return {0x81, static_cast<std::uint8_t>(length)};
    if (length > 0xFFFF) throw std::length_error("TLV value too long");
    return {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

}  // namespace

// Splits one level only; a constructed value stays as raw bytes and needs a second call. Empty
// input gives an empty list, while a truncated or unsupported encoding gives nullopt with no
// partial result.
std::optional<std::vector<TlvElement>> ParseTlv(ByteSpan bytes) {
    std::vector<TlvElement> elements;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t tagStart = at++;
        // Five low bits set mean that the tag continues, up to and including the first byte with
        // its top bit clear. For 7F 41, the 41 ends the tag at once.
        if ((bytes[tagStart] & 0x1F) == 0x1F) {
            while (at < bytes.size() && (bytes[at] & 0x80) != 0) ++at;
            if (at >= bytes.size()) return std::nullopt;
            ++at;
        }
        if (at >= bytes.size()) return std::nullopt;
        const std::size_t tagEnd = at;
        std::size_t length = bytes[at++];
        // The low digit counts the length bytes that follow, read high byte first: 82 01 2C gives
        // 1 << 8 | 0x2C = 300.
        if (length == 0x81 || length == 0x82) {
            const std::size_t size = length & 0x0F;
            if (bytes.size() - at < size) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < size; ++i) length = length << 8 | bytes[at++];
        } else if (length >= 0x80) {
            // Rejects 0x80, the indefinite form, and lengths of three bytes or more.
            return std::nullopt;
        }
        // Compares with what is left; at never exceeds the size, so the subtraction cannot wrap.
        if (bytes.size() - at < length) return std::nullopt;
        elements.push_back({Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(tagStart),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(tagEnd)),
                            Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length))});
        at += length;
    }
    return elements;
}

Bytes EncodeTlv(const Bytes& tag, const Bytes& value) {
    Bytes out = tag;
    const Bytes length = EncodeLength(value.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes EncodeTlv(const std::vector<TlvElement>& elements) {
    Bytes out;
    for (const TlvElement& element : elements) {
        const Bytes encoded = EncodeTlv(element.tag, element.value);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

// Returns the first match at the top level. Malformed content and a missing tag both give nullopt,
// but an element that is present with no value gives empty Bytes.
std::optional<Bytes> FindElement(const Bytes& content, const Bytes& tag) {
    const auto elements = ParseTlv(content);
    if (!elements) return std::nullopt;
    for (const TlvElement& element : *elements) {
        if (element.tag == tag) return element.value;
    }
    return std::nullopt;
}

// Content that does not parse comes back unchanged, so the caller gets no sign that nothing was
// set.
Bytes SetElement(const Bytes& content, const Bytes& tag, const Bytes& value) {
    return MergeElements(content, EncodeTlv(tag, value)).value_or(content);
}

// Replaces values in place, keeping the order, and appends tags not yet present. Merging 9B 01 02
// into 9A 01 03 9B 01 03 gives 9A 01 03 9B 01 02. A constructed element is replaced whole, not
// merged with its old children. If a tag occurs twice in the update, the later value wins.
std::optional<Bytes> MergeElements(const Bytes& content, const Bytes& update) {
    auto elements = ParseTlv(content);
    const auto updates = ParseTlv(update);
    if (!elements || !updates) return std::nullopt;
    for (const TlvElement& incoming : *updates) {
        bool replaced = false;
        for (TlvElement& element : *elements) {
            if (element.tag == incoming.tag) {
                element.value = incoming.value;
                replaced = true;
                break;
            }
        }
        if (!replaced) elements->push_back(incoming);
    }
    return EncodeTlv(*elements);
}

SecurityObject* SecurityObjectStore::Find(std::uint8_t classByte, std::uint8_t reference) {
    auto found = objects_.find({classByte, reference});
    return found == objects_.end() ? nullptr : &found->second;
}

const SecurityObject* SecurityObjectStore::Find(std::uint8_t classByte, std::uint8_t reference) const {
    auto found = objects_.find({classByte, reference});
    return found == objects_.end() ? nullptr : &found->second;
}

SecurityObject& SecurityObjectStore::Put(std::uint8_t classByte, std::uint8_t reference,
                                         SecurityObject object) {
    // An object already stored under this class and reference is replaced whole, header and values
    // alike.
    return objects_[{classByte, reference}] = std::move(object);
}

void SecurityObjectStore::AddPin(std::uint8_t reference, const PinSettings& settings) {
    SecurityObject pin;
    // The header is a plain run of elements with no outer tag, which lets FindElement and
    // SetElement work on it directly. Both counters start at the maximum, so a new PIN has all its
    // tries.
    pin.header =
        EncodeTlv({{kMaxTries, {settings.maxTries}},
                   {kRemainingTries, {settings.maxTries}},
                   {Bytes{0xA1}, kPinAccessRules},
                   {Bytes{0xA5}, EncodeTlv({{{0x01}, {0x01}}, {{0x02}, {0x02}}, {{0x03}, {0x01}}})}});
    // The template tag is the map key and is not repeated in the stored bytes; PinValue and
    // SetPinValue rely on this.
    pin.values[kPinValuesTag] = EncodeTlv({{kMaxLength, {settings.maxLength}},
                                           {kMinLength, {settings.minLength}},
                                           {kPinValue, Bytes(settings.value.begin(), settings.value.end())}});
    Put(SdoClassByte::kPin, reference, std::move(pin));
}

std::optional<std::string> SecurityObjectStore::PinValue(std::uint8_t reference) const {
    const SecurityObject* pin = Find(SdoClassByte::kPin, reference);
    if (pin == nullptr) return std::nullopt;
    auto values = pin->values.find(kPinValuesTag);
    if (values == pin->values.end()) return std::nullopt;
    auto value = FindElement(values->second, kPinValue);
    if (!value) return std::nullopt;
    return std::string(value->begin(), value->end());
}

void SecurityObjectStore::SetPinValue(std::uint8_t reference, const std::string& value) {
    SecurityObject* pin = Find(SdoClassByte::kPin, reference);
    if (pin == nullptr) throw std::logic_error("no such PIN");
    // Creates an empty template if the object has none, which then holds just the PIN value. The
    // length limits are not consulted here and the try counter is left as it is.
    Bytes& values = pin->values[kPinValuesTag];
    values = SetElement(values, kPinValue, Bytes(value.begin(), value.end()));
}

std::optional<std::uint8_t> SecurityObjectStore::RemainingTries(std::uint8_t reference) const {
    const SecurityObject* pin = Find(SdoClassByte::kPin, reference);
    if (pin == nullptr) return std::nullopt;
    auto tries = FindElement(pin->header, kRemainingTries);
    // The empty check must come before front(), which is undefined on an empty value.
    if (!tries || tries->empty()) return std::nullopt;
    return tries->front();
}

void SecurityObjectStore::SetRemainingTries(std::uint8_t reference, std::uint8_t tries) {
    SecurityObject* pin = Find(SdoClassByte::kPin, reference);
    if (pin == nullptr) throw std::logic_error("no such PIN");
    // Changes the remaining count alone; the maximum in the same header stays available for
    // restoring it.
    pin->header = SetElement(pin->header, kRemainingTries, {tries});
}

void SecurityObjectStore::AddPrivateKey(std::uint8_t reference, std::uint16_t keySize) {
    SecurityObject key;
    // The size is stored as two bytes, high byte first: 2048 becomes 08 00. No key material goes
    // into the object.
    key.header =
        EncodeTlv({{Bytes{0x9E}, {0x01}},
                   {Bytes{0xA1}, kKeyAccessRules},
                   {Bytes{0x80},
                    {static_cast<std::uint8_t>(keySize >> 8), static_cast<std::uint8_t>(keySize & 0xFF)}}});
    Put(SdoClassByte::kPrivateKey, reference, std::move(key));
}

void SecurityObjectStore::AddSecretKey(std::uint8_t reference, std::uint16_t keySize) {
    SecurityObject key;
    // Unlike a private key, this header carries try counters, both 3. RemainingTries and
    // SetRemainingTries look up PIN objects only, so they do not reach these.
    key.header =
        EncodeTlv({{kMaxTries, {0x03}},
                   {kRemainingTries, {0x03}},
                   {Bytes{0xA1}, kKeyAccessRules},
                   {Bytes{0x80},
                    {static_cast<std::uint8_t>(keySize >> 8), static_cast<std::uint8_t>(keySize & 0xFF)}}});
    Put(SdoClassByte::kSecretKey, reference, std::move(key));
}

// Keys are obtained on first use and shared by the whole process, so the same reference gives the
// same key on every simulated card. The lock is held while a key is obtained, so two threads
// cannot both fill one slot.
std::shared_ptr<EVP_PKEY> TestRsaKey(std::uint8_t reference) {
    static std::mutex lock;
    static std::map<std::uint8_t, std::shared_ptr<EVP_PKEY>> keys;
    std::lock_guard guard(lock);
    std::shared_ptr<EVP_PKEY>& key = keys[reference];
    if (!key) {
        // The reference goes into the name in decimal: 0x10 gives sdo-rsa-16. If this call throws,
        // the slot stays null and the next call tries again.
        key = Orv::Testing::CachedRsaKey("sdo-rsa-" + std::to_string(reference));
    }
    return key;
}

}  // namespace Orv::CardSim
