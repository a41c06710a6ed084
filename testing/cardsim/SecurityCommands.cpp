// Card-side handlers of the applet's security data objects, PINs and private-key operations. Secrets never
// leave the card: GET DATA drops PIN values (7F41/82) and secret-key values (A2/90, 91) from its answers and
// refuses a private key's value template (6A88).
#include "testing/cardsim/SecurityCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/cardsim/AccessRules.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

// Serves the applet's security objects and the operations built on them. PUT DATA fills the object
// store and turns complete key components into working keys; VERIFY marks a PIN as verified, MSE
// SET chooses a key, and the signing and deciphering commands use that key once MayUseKey agrees.
// Objects, try counters and keys last in the profile, while verified PINs and chosen keys sit in
// the session's SecurityStatus. Handlers answer with a status word at the first failed check, so
// the order of the checks decides which error the host sees.
constexpr std::uint16_t kObjectExists = 0x6A89;
constexpr std::uint16_t kAuthenticationBlocked = 0x6983;
constexpr std::uint16_t kWrongPin = 0x63C0;  // low nibble: tries left
// PKCS#1 v1.5 adds 00, the block type, at least eight padding bytes and another 00. A 256-byte
// modulus leaves room for 245 bytes.
constexpr std::size_t kPkcs1Overhead = 11;
constexpr std::uint8_t kPaddingIndicator = 0x81;

const Bytes kHeaderTag{0xA0};
const Bytes kPinValuesTag{0x7F, 0x41};
const Bytes kPrivateKeyValuesTag{0x7F, 0x48};
const Bytes kSecretKeyValuesTag{0xA2};
const Bytes kEnvironmentValuesTag{0x7B};

ResponseApdu Status(std::uint16_t sw) { return {{}, sw}; }

// The compact access rules in the object's header (A1 { 8C rules }); empty when it has none.
Bytes RulesOf(const SecurityObject& object) {
    const auto security = FindElement(object.header, Bytes{0xA1});
    // A header without A1 and an A1 without 8C both give an empty result, so callers cannot tell
    // the two apart.
    if (!security) return {};
    return FindElement(*security, Bytes{0x8C}).value_or(Bytes{});
}

bool ObjectGrants(SimulatedCard& card, const CommandApdu& command, std::uint8_t classByte,
                  std::uint8_t reference, std::uint8_t operation) {
    const SecurityObject* object = card.Profile().securityObjects.Find(classByte, reference);
    // An object that does not exist has no rules and therefore grants the operation. Callers have
    // to establish its existence themselves, as the PIN handlers do through ReadPin and MSE SET
    // does before it chooses a key.
    return object == nullptr || Grants(card, command, RulesOf(*object), operation);
}

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BigNumber Number(const std::optional<Bytes>& bytes) {
    // An absent and an empty component both become null, so KeyFromCrt can reject either with one
    // test. BN_clear_free wipes the number when it is released, which matters for key parts.
    if (!bytes || bytes->empty()) return BigNumber(nullptr, BN_clear_free);
    return BigNumber(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr), BN_clear_free);
}

// The RSA key of a private key's CRT components (7F48 { 92 p, 93 q, 94 q^-1 mod p, 95 dp, 96 dq }). The
// public exponent is not among them: the card takes 65537 and checks it against dp and dq, which holds for
// every key the tests issue; any other key is not usable.
std::shared_ptr<EVP_PKEY> KeyFromCrt(const Bytes& components) {
    const BigNumber p = Number(FindElement(components, Bytes{0x92}));
    const BigNumber q = Number(FindElement(components, Bytes{0x93}));
    const BigNumber qInv = Number(FindElement(components, Bytes{0x94}));
    const BigNumber dp = Number(FindElement(components, Bytes{0x95}));
    const BigNumber dq = Number(FindElement(components, Bytes{0x96}));
    if (!p || !q || !qInv || !dp || !dq) return nullptr;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    BigNumber n(BN_new(), BN_clear_free), e(BN_new(), BN_clear_free), d(BN_new(), BN_clear_free);
    BigNumber p1(BN_dup(p.get()), BN_clear_free), q1(BN_dup(q.get()), BN_clear_free);
    BigNumber check(BN_new(), BN_clear_free), gcd(BN_new(), BN_clear_free), lcm(BN_new(), BN_clear_free);
    if (!context || !n || !e || !d || !p1 || !q1 || !check || !gcd || !lcm) return nullptr;
    if (BN_mul(n.get(), p.get(), q.get(), context.get()) != 1 || BN_set_word(e.get(), 65537) != 1 ||
        BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1)
        return nullptr;
    // Checks that e times dp is 1 modulo p-1, and the same for dq and q-1. With p = 11, 65537
    // leaves 7 modulo 10, so dp has to be 3, since 7 times 3 is 21.
    for (const auto& [dx, x1] : {std::pair{dp.get(), p1.get()}, std::pair{dq.get(), q1.get()}}) {
        if (BN_mod_mul(check.get(), e.get(), dx, x1, context.get()) != 1 || !BN_is_one(check.get()))
            return nullptr;
    }
    // The private exponent is not among the components, so it is derived as the inverse of e
    // modulo the least common multiple of p-1 and q-1. For p = 11 and q = 17 that is 160 / 2 = 80;
    // 65537 leaves 17 modulo 80, and d is 33 because 17 times 33 is 561.
    if (BN_gcd(gcd.get(), p1.get(), q1.get(), context.get()) != 1 ||
        BN_mul(lcm.get(), p1.get(), q1.get(), context.get()) != 1 ||
        BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), context.get()) != 1 ||
        BN_mod_inverse(d.get(), e.get(), lcm.get(), context.get()) == nullptr)
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    // The builder keeps references to these numbers, so they must live until
    // OSSL_PARAM_BLD_to_param has made the parameter array.
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyContext(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !keyContext || EVP_PKEY_fromdata_init(keyContext.get()) != 1 ||
        EVP_PKEY_fromdata(keyContext.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    // The shared pointer takes over the only reference to the key and frees it with its last
    // owner.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// On a blank applet the keys it is given are the keys it works with: a secret key with both values (A2 {
// 90 MAC key, 91 ENC key }, 16 bytes each) becomes the device key of its reference, a private key with all
// CRT components the key it signs and deciphers with.
void TakeWrittenKeys(SimulatedCard& card, std::uint8_t classByte, std::uint8_t reference) {
    CardProfile& profile = card.Profile();
    const SecurityObject* object = profile.securityObjects.Find(classByte, reference);
    if (object == nullptr) return;
    if (classByte == SdoClassByte::kSecretKey) {
        const auto values = object->values.find(kSecretKeyValuesTag);
        if (values == object->values.end()) return;
        auto mac = FindElement(values->second, Bytes{0x90});
        auto enc = FindElement(values->second, Bytes{0x91});
        // The values come from the stored object and not from the command, so the two keys may
        // arrive in separate PUT DATA commands. Until both are there with 16 bytes each, the
        // device keys stay as they were.
        if (mac && enc && mac->size() == 16 && enc->size() == 16)
            profile.deviceKeys[reference] = Sm::DeviceKeyPair{std::move(*enc), std::move(*mac)};
    } else if (classByte == SdoClassByte::kPrivateKey) {
        const auto values = object->values.find(kPrivateKeyValuesTag);
        if (values == object->values.end()) return;
        // Components that do not form a usable key leave an earlier key of this reference in
        // place, and PUT DATA still answers 9000.
        if (auto key = KeyFromCrt(values->second))
            profile.privateKeys[reference] = RsaKeyPair(std::move(key));
    }
}

// The value template of each class of object; nothing for an unknown class.
std::optional<Bytes> ValueTemplateTag(std::uint8_t classByte) {
    switch (classByte) {
        case SdoClassByte::kPin:
            return kPinValuesTag;
        case SdoClassByte::kSecretKey:
            return kSecretKeyValuesTag;
        case SdoClassByte::kPrivateKey:
            return kPrivateKeyValuesTag;
        case SdoClassByte::kPublicKey:
            return Bytes{0x7F, 0x49};
        case SdoClassByte::kDiffieHellman:
            return Bytes{0xA3};
        case SdoClassByte::kSecurityEnvironment:
            return kEnvironmentValuesTag;
        default:
            return std::nullopt;
    }
}

// Elements of a value template that the card never gives out.
std::vector<Bytes> SecretElements(const Bytes& templateTag) {
    if (templateTag == kPinValuesTag) return {Bytes{0x82}};
    if (templateTag == kSecretKeyValuesTag) return {Bytes{0x90}, Bytes{0x91}};
    return {};
}

// The object named by the data of GET DATA (4D { 70 { BF cc rr ... } }) or PUT DATA (70 { BF cc rr ... }).
struct Addressed {
    std::uint8_t classByte = 0;
    std::uint8_t reference = 0;
    Bytes content;
};

std::optional<Bytes> OnlyElement(ByteSpan bytes, const Bytes& tag) {
    auto elements = ParseTlv(bytes);
    // A second element next to the expected one is refused, not ignored, so a command addresses
    // exactly one thing at each level.
    if (!elements || elements->size() != 1 || elements->front().tag != tag) return std::nullopt;
    return std::move(elements->front().value);
}

std::optional<Addressed> Address(ByteSpan data, bool withHeaderList) {
    std::optional<Bytes> template70;
    if (withHeaderList) {
        auto list = OnlyElement(data, Bytes{0x4D});
        if (!list) return std::nullopt;
        template70 = OnlyElement(*list, Bytes{0x70});
    } else {
        template70 = OnlyElement(data, Bytes{0x70});
    }
    if (!template70) return std::nullopt;
    auto elements = ParseTlv(*template70);
    if (!elements || elements->size() != 1) return std::nullopt;
    const TlvElement& sdo = elements->front();
    if (sdo.tag.size() != 3 || sdo.tag[0] != 0xBF || !ValueTemplateTag(sdo.tag[1])) return std::nullopt;
    // The content is left unparsed because its meaning differs: a header list for GET DATA,
    // templates for PUT DATA. For GET DATA, 4D 08 70 06 BF cc rr 02 A0 80 yields the content A0
    // 80.
    return Addressed{sdo.tag[1], sdo.tag[2], sdo.value};
}

// One request of a GET DATA header list: "tag 80" asks for the whole template, "tag L { t1 00 t2 00 ... }"
// for some of its elements.
struct DataRequest {
    Bytes tag;
    std::vector<Bytes> elements;  // empty: the whole template
};

// Walks the bytes by hand because 80 stands here for a whole template and not for a length, so the
// list as such is not plain TLV.
std::optional<std::vector<DataRequest>> ParseRequests(const Bytes& bytes) {
    std::vector<DataRequest> requests;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t tagStart = at++;
        // Low five bits all set mean that the tag goes on; following bytes with the high bit set
        // continue it and the first one without ends it. In 7F 49 80 the tag is 7F 49 and 80 is
        // the length.
        if ((bytes[tagStart] & 0x1F) == 0x1F) {
            while (at < bytes.size() && (bytes[at] & 0x80) != 0) ++at;
            ++at;
        }
        // Catches a tag cut off by the end of the data, where the position may already be past the
        // end, before the tag is sliced out or a length is read.
        if (at >= bytes.size()) return std::nullopt;
        DataRequest request{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(tagStart),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at)),
                            {}};
        const std::size_t length = bytes[at++];
        if (length != 0x80) {
            // Other than 80, only lengths of one byte up to 7F are accepted, and they must fit the
            // bytes that remain.
            if (length > 0x7F || bytes.size() - at < length) return std::nullopt;
            auto listed = ParseTlv(ByteSpan(bytes).subspan(at, length));
            // An empty list has to be refused, because a request without elements is later read as
            // one for the whole template.
            if (!listed || listed->empty()) return std::nullopt;
            for (const TlvElement& element : *listed) {
                // Listed tags carry length 00: 7F 41 04 80 00 81 00 asks for the elements 80 and
                // 81 of the PIN values.
                if (!element.value.empty()) return std::nullopt;
                request.elements.push_back(element.tag);
            }
            at += length;
        }
        requests.push_back(std::move(request));
    }
    if (requests.empty()) return std::nullopt;
    return requests;
}

// content without the elements that are secret, or only with the listed ones.
std::optional<Bytes> Filter(const Bytes& content, const std::vector<Bytes>& secret,
                            const std::vector<Bytes>& only) {
    // With nothing to remove or select, the content goes out without being parsed, so it need not
    // be well-formed TLV.
    if (secret.empty() && only.empty()) return content;
    auto elements = ParseTlv(content);
    if (!elements) return std::nullopt;
    std::erase_if(*elements, [&](const TlvElement& e) {
        // The secret test comes first and wins: an element named in the request is still dropped
        // when it is secret, and what remains may be an empty template.
        if (std::find(secret.begin(), secret.end(), e.tag) != secret.end()) return true;
        return !only.empty() && std::find(only.begin(), only.end(), e.tag) == only.end();
    });
    return EncodeTlv(*elements);
}

ResponseApdu GetData(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x3F || command.p2 != 0xFF) return Status(StatusWord::kWrongP1P2);
    const auto addressed = Address(command.data, true);
    if (!addressed) return Status(StatusWord::kWrongData);
    const auto requests = ParseRequests(addressed->content);
    if (!requests) return Status(StatusWord::kWrongData);
    const SecurityObject* object =
        card.Profile().securityObjects.Find(addressed->classByte, addressed->reference);
    if (object == nullptr) return Status(StatusWord::kReferenceNotFound);
    if (!Grants(card, command, RulesOf(*object), AccessMode::kGetData))
        return Status(kSecurityStatusNotSatisfied);

    Bytes templates;
    for (const DataRequest& request : *requests) {
        const Bytes* content = nullptr;
        // Declared in the loop body so that it outlives the pointer to it, which is used until the
        // end of this round.
        const Bytes empty;
        if (request.tag == kHeaderTag) {
            content = &object->header;
        } else {
            // Apart from the header, only the template that belongs to the object's class can be
            // requested. One refused request ends the command, and the templates collected so far
            // are not sent.
            if (request.tag != *ValueTemplateTag(addressed->classByte))
                return Status(StatusWord::kReferenceNotFound);
            if (request.tag == kPrivateKeyValuesTag) return Status(StatusWord::kReferenceNotFound);
            auto stored = object->values.find(request.tag);
            if (stored != object->values.end()) {
                content = &stored->second;
            } else if (request.tag == kSecretKeyValuesTag) {
                content = &empty;  // a secret key always has values, none of which is readable
            } else {
                return Status(StatusWord::kReferenceNotFound);
            }
        }
        const auto answer = Filter(*content, SecretElements(request.tag), request.elements);
        if (!answer) return Status(StatusWord::kReferenceNotFound);
        const Bytes encoded = EncodeTlv(request.tag, *answer);
        templates.insert(templates.end(), encoded.begin(), encoded.end());
    }
    const Bytes sdoTag{0xBF, addressed->classByte, addressed->reference};
    // The templates go back in the order of the requests, inside the same 70 and BF cc rr nesting
    // that the host used.
    return {EncodeTlv(Bytes{0x70}, EncodeTlv(sdoTag, templates)), StatusWord::kOk};
}

// Creates the object from its header template A0, or merges header and value templates into the object.
ResponseApdu PutData(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x3F || command.p2 != 0xFF) return Status(StatusWord::kWrongP1P2);
    const auto addressed = Address(command.data, false);
    if (!addressed) return Status(StatusWord::kWrongData);
    const auto elements = ParseTlv(addressed->content);
    if (!elements || elements->empty()) return Status(StatusWord::kWrongData);

    SecurityObjectStore& store = card.Profile().securityObjects;
    const SecurityObject* existing = store.Find(addressed->classByte, addressed->reference);
    const bool createsHeader = std::any_of(elements->begin(), elements->end(),
                                           [](const TlvElement& e) { return e.tag == kHeaderTag; });
    if (existing == nullptr && !createsHeader) return Status(StatusWord::kReferenceNotFound);
    // An object is created once: a second creation is refused and changes nothing.
    if (existing != nullptr && createsHeader) return Status(kObjectExists);
    // Access rules are asked only for an object that exists; a creation has no stored rules to be
    // measured against.
    if (existing != nullptr && !Grants(card, command, RulesOf(*existing), AccessMode::kPutData))
        return Status(kSecurityStatusNotSatisfied);

    // Everything is checked before anything is stored.
    SecurityObject updated = existing != nullptr ? *existing : SecurityObject{};
    const Bytes valueTag = *ValueTemplateTag(addressed->classByte);
    for (const TlvElement& element : *elements) {
        if (element.tag == kHeaderTag) {
            auto merged = MergeElements(updated.header, element.value);
            if (!merged) return Status(StatusWord::kWrongData);
            updated.header = std::move(*merged);
        } else if (element.tag == valueTag) {
            if (valueTag == kEnvironmentValuesTag) {
                updated.values[valueTag] = element.value;  // taken as one value
                continue;
            }
            // The lookup creates an empty template in the copy when the object has none yet, so a
            // first value and a later addition take the same path.
            auto merged = MergeElements(updated.values[valueTag], element.value);
            if (!merged) return Status(StatusWord::kWrongData);
            updated.values[valueTag] = std::move(*merged);
        } else {
            return Status(StatusWord::kWrongData);
        }
    }
    store.Put(addressed->classByte, addressed->reference, std::move(updated));
    // A card signs with the private key it was last given (a certificate import replaces one); only a blank
    // applet takes the secret keys it is given as its device keys.
    if (card.Profile().configurable || addressed->classByte == SdoClassByte::kPrivateKey)
        TakeWrittenKeys(card, addressed->classByte, addressed->reference);
    return Status(StatusWord::kOk);
}

// The PIN's stored attributes.
struct PinRecord {
    std::string value;
    std::uint8_t maxTries = 0;
    std::uint8_t remaining = 0;
    // An absent limit does not restrict the length on its side.
    std::optional<std::uint8_t> minLength;
    std::optional<std::uint8_t> maxLength;

    bool LengthFits(std::size_t length) const {
        return (!minLength || length >= *minLength) && (!maxLength || length <= *maxLength);
    }
};

std::optional<std::uint8_t> FirstByte(const std::optional<Bytes>& bytes) {
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes->front();
}

std::optional<PinRecord> ReadPin(const SecurityObjectStore& store, std::uint8_t reference) {
    const SecurityObject* pin = store.Find(SdoClassByte::kPin, reference);
    if (pin == nullptr) return std::nullopt;
    PinRecord record;
    // The record is a snapshot. Changing it has no effect on the card, so the handlers write new
    // values and counters through the store.
    record.value = store.PinValue(reference).value_or("");
    record.maxTries = FirstByte(FindElement(pin->header, Bytes{0x9A})).value_or(0);
    // A header without a try counter yields 0, which the handlers treat as a blocked PIN.
    record.remaining = FirstByte(FindElement(pin->header, Bytes{0x9B})).value_or(0);
    if (auto values = pin->values.find(kPinValuesTag); values != pin->values.end()) {
        record.maxLength = FirstByte(FindElement(values->second, Bytes{0x80}));
        record.minLength = FirstByte(FindElement(values->second, Bytes{0x81}));
    }
    return record;
}

bool SameValue(ByteSpan presented, const std::string& stored) {
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides. Its running time does not depend on where they differ.
    return presented.size() == stored.size() &&
           CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

std::uint16_t WrongPin(std::uint8_t remaining) {
    // The counter is capped so that it stays within the low four bits: 3 tries left give 63C3, 20
    // give 63CF.
    return static_cast<std::uint16_t>(kWrongPin | std::min<std::uint8_t>(remaining, 0x0F));
}

// A wrong value costs a try and the PIN's verified state.
ResponseApdu SpendTry(SimulatedCard& card, std::uint8_t reference, const PinRecord& pin) {
    // Stops at zero instead of wrapping to 255. With 3 tries left a wrong value answers 63C2; the
    // last one answers 63C0, and from then on VERIFY reports 6983.
    const std::uint8_t left = pin.remaining > 0 ? static_cast<std::uint8_t>(pin.remaining - 1) : 0;
    card.Profile().securityObjects.SetRemainingTries(reference, left);
    card.Session<SecurityStatus>().verifiedPins.erase(reference);
    return Status(WrongPin(left));
}

ResponseApdu Verify(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00) return Status(StatusWord::kWrongP1P2);
    const auto pin = ReadPin(card.Profile().securityObjects, command.p2);
    if (!pin) return Status(StatusWord::kReferenceNotFound);
    // The channel and the access rules are checked before the value is looked at, so a refusal for
    // either reason costs no try.
    if (card.Profile().pinCommandsNeedSecureMessaging && !command.secureMessaging)
        return Status(kSecurityStatusNotSatisfied);
    if (!ObjectGrants(card, command, SdoClassByte::kPin, command.p2, AccessMode::kVerify))
        return Status(kSecurityStatusNotSatisfied);
    SecurityStatus& status = card.Session<SecurityStatus>();
    if (command.data.empty()) {  // asks for the state only
        // A blocked PIN is reported as blocked even if it counts as verified in this session.
        if (pin->remaining == 0) return Status(kAuthenticationBlocked);
        return Status(status.verifiedPins.count(command.p2) != 0 ? StatusWord::kOk
                                                                 : WrongPin(pin->remaining));
    }
    // Tested before the comparison, so the right value does not help once the tries are used up.
    if (pin->remaining == 0) return Status(kAuthenticationBlocked);
    // A value of impossible length (such as the blanks a host sends for an empty PIN) is refused before it is
    // compared: it costs no try and leaves the security status as it was.
    if (!pin->LengthFits(command.data.size())) return Status(StatusWord::kWrongLength);
    if (!SameValue(command.data, pin->value)) return SpendTry(card, command.p2, *pin);
    // Success restores the full number of tries, so wrong attempts do not add up across successful
    // ones.
    card.Profile().securityObjects.SetRemainingTries(command.p2, pin->maxTries);
    status.verifiedPins.insert(command.p2);
    return Status(StatusWord::kOk);
}

// Data: the old value followed by the new one, told apart by the stored value's length.
ResponseApdu ChangeReferenceData(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00) return Status(StatusWord::kWrongP1P2);
    SecurityObjectStore& store = card.Profile().securityObjects;
    const auto pin = ReadPin(store, command.p2);
    if (!pin) return Status(StatusWord::kReferenceNotFound);
    if (card.Profile().pinCommandsNeedSecureMessaging && !command.secureMessaging)
        return Status(kSecurityStatusNotSatisfied);
    if (!ObjectGrants(card, command, SdoClassByte::kPin, command.p2, AccessMode::kChangeReferenceData))
        return Status(kSecurityStatusNotSatisfied);
    if (pin->remaining == 0) return Status(kAuthenticationBlocked);
    const std::size_t oldLength = pin->value.size();
    // At least one byte must follow the old value. This also keeps the split below within the
    // data.
    if (command.data.size() <= oldLength) return Status(StatusWord::kWrongLength);
    const ByteSpan data(command.data);
    // The cut is made at the stored length: with 1234 stored, 123456789 is read as the old value
    // 1234 and the new value 56789. An old value of another length therefore shifts the cut and
    // normally costs a try.
    if (!SameValue(data.first(oldLength), pin->value)) return SpendTry(card, command.p2, *pin);
    // The old value was right, so the tries are restored even if the new value is then refused for
    // its length.
    store.SetRemainingTries(command.p2, pin->maxTries);
    const ByteSpan newValue = data.subspan(oldLength);
    if (!pin->LengthFits(newValue.size())) return Status(StatusWord::kWrongLength);
    store.SetPinValue(command.p2, std::string(newValue.begin(), newValue.end()));
    // The old value was just proven, so the PIN counts as verified after the change without a
    // separate VERIFY.
    card.Session<SecurityStatus>().verifiedPins.insert(command.p2);
    return Status(StatusWord::kOk);
}

// P1 02: a new value without a resetting code. Unblocks the PIN; it does not verify it.
ResponseApdu ResetRetryCounter(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x02) return Status(StatusWord::kWrongP1P2);
    SecurityObjectStore& store = card.Profile().securityObjects;
    const auto pin = ReadPin(store, command.p2);
    if (!pin) return Status(StatusWord::kReferenceNotFound);
    if (card.Profile().resetRetryCounterNeedsSecureMessaging && !command.secureMessaging)
        return Status(kSecurityStatusNotSatisfied);
    if (!ObjectGrants(card, command, SdoClassByte::kPin, command.p2, AccessMode::kResetRetryCounter))
        return Status(kSecurityStatusNotSatisfied);
    // The try counter is not consulted, unlike in the other PIN commands, since this one has to
    // work on a blocked PIN. The access rules above decide who may do it.
    if (command.data.empty() || !pin->LengthFits(command.data.size()))
        return Status(StatusWord::kWrongLength);
    store.SetPinValue(command.p2, std::string(command.data.begin(), command.data.end()));
    store.SetRemainingTries(command.p2, pin->maxTries);
    return Status(StatusWord::kOk);
}

// MSE SET 41 A4 (signature, algorithm 02) and 41 B8 (decipherment, algorithm 1A) with 80 01 alg 84 01 key.
// Device authentication's MSE SET C1 A4 never gets here: the secure-messaging layer answers it.
ResponseApdu ManageSecurityEnvironment(SimulatedCard& card, const CommandApdu& command) {
    const bool signature = command.p1 == 0x41 && command.p2 == 0xA4;
    const bool decipherment = command.p1 == 0x41 && command.p2 == 0xB8;
    if (!signature && !decipherment) return Status(StatusWord::kWrongP1P2);
    const auto elements = ParseTlv(command.data);
    if (!elements) return Status(StatusWord::kWrongData);
    std::optional<std::uint8_t> algorithm, key;
    for (const TlvElement& element : *elements) {
        // Both the algorithm and the key reference take one byte. They may come in either order,
        // and a repeated tag overrides the earlier one.
        if (element.value.size() != 1) return Status(StatusWord::kWrongData);
        if (element.tag == Bytes{0x80}) {
            algorithm = element.value[0];
        } else if (element.tag == Bytes{0x84}) {
            key = element.value[0];
        } else {
            return Status(StatusWord::kWrongData);
        }
    }
    // The algorithm has to match the template: 02 with A4, 1A with B8. Both elements are required.
    if (!algorithm || !key || *algorithm != (signature ? 0x02 : 0x1A)) return Status(StatusWord::kWrongData);
    const CardProfile& profile = card.Profile();
    // Both the working key and its object must exist. Signing and deciphering fetch the key with
    // at(), and a key without an object would have no access rules to obey.
    if (profile.privateKeys.count(*key) == 0 ||
        profile.securityObjects.Find(SdoClassByte::kPrivateKey, *key) == nullptr)
        return Status(StatusWord::kReferenceNotFound);
    // The two choices are held apart, so choosing a decipherment key leaves the signature key as
    // it was.
    SecurityStatus& status = card.Session<SecurityStatus>();
    (signature ? status.signatureKey : status.decipherKey) = *key;
    return Status(StatusWord::kOk);
}

// A private key is used only under secure messaging and after the verification of its PIN.
bool MayUseKey(SimulatedCard& card, const CommandApdu& command, std::uint8_t key, std::uint8_t operation) {
    const CardProfile& profile = card.Profile();
    // The profile decides whether key operations need secure messaging; otherwise the access rules
    // and the PIN check below remain.
    if (profile.keyOperationsNeedSecureMessaging && !command.secureMessaging) return false;
    if (!ObjectGrants(card, command, SdoClassByte::kPrivateKey, key, operation)) return false;
    auto pin = profile.keyPins.find(key);
    // A key without an assigned PIN passes here. For the others, the PIN must have been verified
    // in the current session.
    return pin == profile.keyPins.end() ||
           card.Session<SecurityStatus>().verifiedPins.count(pin->second) != 0;
}

using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// PKCS#1 v1.5 with the private key: block type 1 over the bytes (sign) or removal of block type 2 (decrypt).
std::optional<Bytes> RsaPrivate(EVP_PKEY* key, ByteSpan input, bool sign) {
    ContextPtr context(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!context) return std::nullopt;
    // No digest is set for signing, so the input is padded as it stands. A host that wants a
    // DigestInfo in the signature has to send it.
    if ((sign ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) != 1)
        return std::nullopt;
    if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) return std::nullopt;
    // Both OpenSSL functions take the same parameters, so one pointer serves the size query and
    // the actual run.
    auto run = sign ? EVP_PKEY_sign : EVP_PKEY_decrypt;
    std::size_t length = 0;
    if (run(context.get(), nullptr, &length, input.data(), input.size()) != 1) return std::nullopt;
    Bytes output(length);
    if (run(context.get(), output.data(), &length, input.data(), input.size()) != 1) return std::nullopt;
    // The first call reports the largest possible size. A deciphered message is shorter than the
    // modulus, so the buffer is cut to the length the second call returned.
    output.resize(length);
    return output;
}

ResponseApdu InternalAuthenticate(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return Status(StatusWord::kWrongP1P2);
    const auto key = card.Session<SecurityStatus>().signatureKey;
    if (!key) return Status(StatusWord::kConditionsNotSatisfied);
    // Asked again on every use and not just when the key is chosen, so a PIN that loses its
    // verified state after MSE SET stops the key from being used.
    if (!MayUseKey(card, command, *key, AccessMode::kInternalAuthenticate))
        return Status(kSecurityStatusNotSatisfied);
    // The shared pointer is held until the end so that the raw pointer taken from it stays valid
    // during the operation.
    const std::shared_ptr<EVP_PKEY> keyPair = card.Profile().privateKeys.at(*key).Get();
    EVP_PKEY* pkey = keyPair.get();
    const auto modulusSize = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
    if (command.data.empty() || command.data.size() > modulusSize - kPkcs1Overhead)
        return Status(StatusWord::kWrongLength);
    auto signature = RsaPrivate(pkey, command.data, true);
    if (!signature) return Status(StatusWord::kWrongData);
    return {std::move(*signature), StatusWord::kOk};
}

// PSO DECIPHER 80 86: data = 81 (padding indicator) || cryptogram of the modulus' length; answers the
// message.
ResponseApdu PerformSecurityOperation(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x80 || command.p2 != 0x86) return Status(StatusWord::kWrongP1P2);
    const auto key = card.Session<SecurityStatus>().decipherKey;
    if (!key) return Status(StatusWord::kConditionsNotSatisfied);
    if (!MayUseKey(card, command, *key, AccessMode::kDecipher)) return Status(kSecurityStatusNotSatisfied);
    const std::shared_ptr<EVP_PKEY> keyPair = card.Profile().privateKeys.at(*key).Get();
    EVP_PKEY* pkey = keyPair.get();
    const auto modulusSize = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
    // The indicator is looked at before the length, so data that fail both tests are answered 6A80
    // and not 6700.
    if (command.data.empty() || command.data[0] != kPaddingIndicator) return Status(StatusWord::kWrongData);
    // One indicator byte precedes the cryptogram: a 256-byte modulus needs 257 bytes of data.
    if (command.data.size() != modulusSize + 1) return Status(StatusWord::kWrongLength);
    auto message = RsaPrivate(pkey, ByteSpan(command.data).subspan(1), false);
    if (!message) return Status(StatusWord::kWrongData);
    return {std::move(*message), StatusWord::kOk};
}

}  // namespace

// The handlers are registered by class and instruction only. Each one checks P1, and P2 where it
// does not name a PIN, and answers 6A86 for variants it does not know.
void RegisterSecurityCommands(SimulatedCard& card) {
    card.Register(CommandClass::Interindustry, 0xCB, GetData);
    card.Register(CommandClass::Interindustry, 0xDB, PutData);
    card.Register(CommandClass::Interindustry, 0x20, Verify);
    card.Register(CommandClass::Interindustry, 0x24, ChangeReferenceData);
    card.Register(CommandClass::Interindustry, 0x2C, ResetRetryCounter);
    card.Register(CommandClass::Interindustry, 0x22, ManageSecurityEnvironment);
    card.Register(CommandClass::Interindustry, 0x88, InternalAuthenticate);
    card.Register(CommandClass::Interindustry, 0x2A, PerformSecurityOperation);
}

}  // namespace Orv::CardSim
