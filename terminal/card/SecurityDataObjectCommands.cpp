// GET DATA and PUT DATA of security data objects. Value templates may carry PIN values and key components, so
// they are assembled in buffers that are wiped once the command has gone.
#include "terminal/card/SecurityDataObjectCommands.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/SensitiveData.h"

namespace Orv::Middleware::Terminal {

namespace {

// GET DATA and PUT DATA share this class byte and both parameters, so the two commands differ in
// their instruction byte and in their data field.
constexpr std::uint8_t kCla = 0x00;
constexpr std::uint8_t kInsGetData = 0xCB;
constexpr std::uint8_t kInsPutData = 0xDB;
constexpr std::uint8_t kP1 = 0x3F;
constexpr std::uint8_t kP2 = 0xFF;
// Element casts the value size to 16 bits for the length encoder, and this is the largest size
// that survives the cast.
constexpr std::size_t kMaxValueSize = 0xFFFF;

// Requests of the header list.
constexpr char kHeaderRequest[] = "A080";
// The template tags asked for here are the ones UpdatePinSdo, UpdatePrivateKeySdo and their
// siblings write. Where a reader picks fields out of the answer, its paths start with the same
// tag, so change the three together.
constexpr char kPinValuesRequest[] = "7F4180";
constexpr char kPrivateKeyValuesRequest[] = "7F4880";
constexpr char kPublicKeyValuesRequest[] = "7F4980";
constexpr char kSecretKeyValuesRequest[] = "A280";
constexpr char kEnvironmentValuesRequest[] = "7B80";

// Pads to two upper-case digits, so 0x0A gives "0A". The buffer holds exactly two digits and the
// terminator.
std::string HexByte(std::uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
    return text;
}

// Identifiers are two hexadecimal digits; anything else fails with -4 before a command is built.
std::uint8_t Reference(const std::string& identifier) { return HexTextToByte(identifier); }

// PIN 01 has the tag BF 81 01: the class byte and the reference are part of the tag itself, so
// they address the object in both directions.
ByteVector SdoTag(std::uint8_t classByte, std::uint8_t reference) {
    return ByteVector{0xBF, classByte, reference};
}

// Turns a null pointer into an InvalidArgument failure before a command is built. The reference it
// returns is borrowed from the caller's shared_ptr and must not outlive it.
template <typename T>
const T& Require(const std::shared_ptr<T>& object) {
    if (!object) throw TerminalException(TerminalError::InvalidArgument, "Invalid object.");
    return *object;
}

// The part must not be the output vector itself, since inserting a vector's own range into it is
// undefined.
void Append(ByteVector& out, const ByteVector& part) { out.insert(out.end(), part.begin(), part.end()); }

// The fields of one GET DATA answer 70 { BF cc rr { ... } }, by paths relative to the SDO tag.
class SdoAnswer {
public:
    // For PIN 01 the prefix is "70/BF8101/", so the path "A0/9A" is looked up as
    // "70/BF8101/A0/9A".
    SdoAnswer(ByteVector data, std::uint8_t classByte, std::uint8_t reference)
        : tlv_(std::move(data)), prefix_("70/BF" + HexByte(classByte) + HexByte(reference) + "/") {}

    ByteVector Bytes(std::string_view path) const { return tlv_.GetValue(prefix_ + std::string(path)); }
    std::uint8_t Byte(std::string_view path) const { return BytesToByte(Bytes(path)); }
    std::uint16_t Word(std::string_view path) const { return BytesToUInt16(Bytes(path)); }

private:
    TlvBuilder tlv_;
    std::string prefix_;
};

// The class byte and identifier serve both the question and the lookup prefix, so fields are
// sought under the tag that was asked for. A malformed identifier fails while the header list is
// built, before the card is contacted.
SdoAnswer Request(Card& card, std::uint8_t classByte, const std::string& identifier, const char* request) {
    return SdoAnswer(GetSdoData(card, SdoHeaderList(classByte, identifier, request)), classByte,
                     Reference(identifier));
}

// Takes the data by value so that callers can hand over a temporary. The command is a local
// object, so its destructor wipes the data field even when Execute throws.
void PutData(Card& card, ByteVector data) {
    const SensitiveApduCommand command(kCla, kInsPutData, kP1, kP2, std::move(data), 0x00);
    card.Execute(command);
}

// The header template 70 { BF cc rr { A0 { ... } } }; the caller writes the elements between Begin and End.
TlvBuilder BeginHeader(std::uint8_t classByte, const std::string& identifier) {
    // Three templates stay open on return: 70, the SDO tag and A0. The builder must therefore end
    // up in EndHeader, which closes them.
    TlvBuilder builder;
    builder.Open(ByteVector{0x70});
    builder.Open(SdoTag(classByte, Reference(identifier)));
    builder.Open(ByteVector{0xA0});
    return builder;
}

// The three closes match the three opens of BeginHeader. A creator that opens a template of its
// own, such as A5, must close it first, or these closes would end the wrong levels.
void EndHeader(Card& card, TlvBuilder& builder) {
    builder.Close();
    builder.Close();
    builder.Close();
    PutData(card, builder.GetData());
}

// Leaves the builder back at the A0 level, ready for further elements. The readers find the rules
// again under A0/A1/8C.
void AddAccessRules(TlvBuilder& builder, const ByteVector& accessRules) {
    builder.Open("A1");
    builder.Add("8C", accessRules);
    builder.Close();
}

// tag || length || value in a buffer of exactly that size, so no partial copy of a secret is left behind.
ByteVector Element(const ByteVector& tag, const ByteVector& value) {
    // The check has to come before the cast below: a value of 0x10000 bytes would otherwise be
    // given the length 0.
    if (value.size() > kMaxValueSize)
        throw TerminalException(TerminalError::InvalidArgument, "Tag value to large.");
    const ByteVector length = EncodeBerLength(static_cast<std::uint16_t>(value.size()));
    ByteVector element;
    element.reserve(tag.size() + length.size() + value.size());
    Append(element, tag);
    Append(element, length);
    Append(element, value);
    return element;
}

// The present fields of one value template, in the order they are added. Every buffer is wiped.
class ValueTemplate {
public:
    ValueTemplate() = default;
    // A copy would be a second set of secret bytes. Deleting the copy operations also keeps the
    // compiler from supplying moves, so a template stays in the updater that filled it.
    ValueTemplate(const ValueTemplate&) = delete;
    ValueTemplate& operator=(const ValueTemplate&) = delete;
    // Runs on the failure path too, because the template is a local object of the updater: a
    // refused PUT DATA still wipes the elements.
    ~ValueTemplate() {
        for (ByteVector& element : elements_) WipeBytes(element);
    }

    void Add(const ByteVector& tag, const std::optional<ByteVector>& value) {
        // Presence decides, not size. A present empty value under tag 82 is sent as 82 00, while
        // an absent one adds no bytes.
        if (value) elements_.push_back(Element(tag, *value));
    }
    // Overload for one-byte fields: a maximum length of 8 under tag 80 becomes 80 01 08.
    void Add(const ByteVector& tag, const std::optional<std::uint8_t>& value) {
        if (value) elements_.push_back(Element(tag, ByteVector{*value}));
    }
    bool IsEmpty() const { return elements_.empty(); }

    // 70 { BF cc rr { templateTag { elements } } }, or the elements straight under the SDO tag without a
    // template tag.
    ByteVector Build(std::uint8_t classByte, std::uint8_t reference, const ByteVector& templateTag) const {
        // The sum is reserved up front so that appending never reallocates. A growing vector would
        // free its old block with key or PIN bytes still in it.
        std::size_t total = 0;
        for (const ByteVector& element : elements_) total += element.size();
        SecretBytes content;
        content.Get().reserve(total);
        for (const ByteVector& element : elements_) Append(content.Get(), element);
        if (!templateTag.empty()) {
            // After the swap, content holds the wrapped bytes and wrapped holds the bare ones,
            // which are wiped when it leaves this block.
            SecretBytes wrapped(Element(templateTag, content.Get()));
            content.Get().swap(wrapped.Get());
        }
        // Lengths are computed from the inside out. PIN 01 with lengths 8 and 6 has the elements
        // 80 01 08 81 01 06 (6 bytes); 7F 41 06 before them makes 9, BF 81 01 09 makes 13, and 70
        // 0D makes 15.
        const SecretBytes sdo(Element(SdoTag(classByte, reference), content.Get()));
        // The outermost buffer is returned unwiped because it is the command data. SendUpdate
        // passes it straight to PutData, whose command takes care of wiping.
        return Element(ByteVector{0x70}, sdo.Get());
    }

private:
    std::vector<ByteVector> elements_;
};

void SendUpdate(Card& card, const ValueTemplate& values, std::uint8_t classByte,
                const std::string& identifier, const ByteVector& templateTag) {
    // Returns before the identifier is parsed, so an object without present fields raises no error
    // here even if its identifier is malformed.
    if (values.IsEmpty()) return;
    PutData(card, values.Build(classByte, Reference(identifier), templateTag));
}

ByteVector Tag(std::initializer_list<std::uint8_t> bytes) { return ByteVector(bytes); }

}  // namespace

// Built from the inside out. Class 81, identifier "01" and request "A080" give BF 81 01 02 A0 80,
// then 70 06 in front of that, then 4D 08, so the text is 4D087006BF810102A080.
std::string SdoHeaderList(std::uint8_t classByte, const std::string& identifier, const std::string& request) {
    const ByteVector requestBytes = StringToBytes(request, Encoding::Hex);
    const ByteVector sdo = Element(SdoTag(classByte, Reference(identifier)), requestBytes);
    return BytesToString(Element(ByteVector{0x4D}, Element(ByteVector{0x70}, sdo)), Encoding::Hex);
}

ByteVector GetSdoData(Card& card, const std::string& headerList) {
    // A plain command is enough, since a header list names tags and carries no PIN or key value.
    const ApduCommand command(kCla, kInsGetData, kP1, kP2, StringToBytes(headerList, Encoding::Hex), 0x00);
    return card.Execute(command).GetData();
}

// Both answers are fetched before the object is built, so a card failure yields no half-filled
// PIN. The value stays absent, hence updating a freshly read PIN sends back its two lengths and
// nothing else.
std::shared_ptr<Pin> ReadPinSdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::Pin, identifier, kHeaderRequest);
    const SdoAnswer values = Request(card, SdoClass::Pin, identifier, kPinValuesRequest);
    auto pin =
        std::make_shared<Pin>(&card, identifier, header.Bytes("A0/A1/8C"), header.Byte("A0/9A"),
                              header.Byte("A0/9B"), DefaultHeaderWord, DefaultHeaderWord,
                              header.Byte("A0/A5/01"), header.Byte("A0/A5/02"), header.Byte("A0/A5/03"));
    pin->SetMaxLength(values.Byte("7F41/80"));
    pin->SetMinLength(values.Byte("7F41/81"));
    return pin;
}

// Nothing from the value template is kept, and the CRT components stay absent. Passing a freshly
// read key to UpdatePrivateKeySdo therefore sends no command.
std::shared_ptr<PrivateKey> ReadPrivateKeySdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::PrivateKey, identifier, kHeaderRequest);
    try {
        // Sent for every read; a key whose SDO holds no readable value template is still a key.
        Request(card, SdoClass::PrivateKey, identifier, kPrivateKeyValuesRequest);
    } catch (const TerminalException& e) {
        // A private key whose SDO has no readable value template answers its values request so.
        if (!e.IsCardAnswer(StatusWords::ReferenceNotFound)) throw;
    }
    return std::make_shared<PrivateKey>(&card, identifier, header.Bytes("A0/A1/8C"), header.Word("A0/80"),
                                        header.Byte("A0/9E"), DefaultHeaderWord, DefaultHeaderWord);
}

// Modulus and exponent are the only value fields taken over. The value template byte, 5F20 and
// 5F4C stay absent, so a later update leaves them out.
std::shared_ptr<PublicKey> ReadPublicKeySdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::PublicKey, identifier, kHeaderRequest);
    const SdoAnswer values = Request(card, SdoClass::PublicKey, identifier, kPublicKeyValuesRequest);
    auto key = std::make_shared<PublicKey>(&card, identifier, header.Bytes("A0/A1/8C"), header.Word("A0/80"),
                                           DefaultHeaderWord, DefaultHeaderWord);
    key->SetExponent(values.Bytes("7F49/82"));
    key->SetModulus(values.Bytes("7F49/81"));
    return key;
}

std::shared_ptr<SecretKey> ReadSecretKeySdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::SecretKey, identifier, kHeaderRequest);
    // The answer carries nothing the object keeps, but a refusal fails the read.
    Request(card, SdoClass::SecretKey, identifier, kSecretKeyValuesRequest);
    return std::make_shared<SecretKey>(&card, identifier, header.Bytes("A0/A1/8C"), header.Word("A0/80"),
                                       DefaultHeaderWord, DefaultHeaderWord);
}

std::shared_ptr<SecurityEnvironment> ReadSecurityEnvironmentSdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::SecurityEnvironment, identifier, kHeaderRequest);
    const SdoAnswer values =
        Request(card, SdoClass::SecurityEnvironment, identifier, kEnvironmentValuesRequest);
    auto environment = std::make_shared<SecurityEnvironment>(&card, identifier, header.Bytes("A0/A1/8C"),
                                                             header.Bytes("A0/A5/01"));
    // The path has no template level above 7B because this class keeps it directly under the SDO
    // tag, just as UpdateSecurityEnvironmentSdo writes it.
    environment->SetValue7B(values.Bytes("7B"));
    return environment;
}

// Needs four commands: the header, then one request for each of 97, 98 and 99 inside A3. A refusal
// of any of them fails the read before an object exists.
std::shared_ptr<DiffieHellman> ReadDiffieHellmanSdo(Card& card, const std::string& identifier) {
    const SdoAnswer header = Request(card, SdoClass::DiffieHellman, identifier, kHeaderRequest);
    const SdoAnswer value97 = Request(card, SdoClass::DiffieHellman, identifier, "A3029700");
    const SdoAnswer value98 = Request(card, SdoClass::DiffieHellman, identifier, "A3029800");
    const SdoAnswer value99 = Request(card, SdoClass::DiffieHellman, identifier, "A3029900");
    auto parameters =
        std::make_shared<DiffieHellman>(&card, identifier, header.Bytes("A0/A1/8C"), header.Word("A0/80"));
    parameters->SetValue97(value97.Bytes("A3/97"));
    parameters->SetValue98(value98.Bytes("A3/98"));
    parameters->SetValue99(value99.Bytes("A3/99"));
    return parameters;
}

// Writes the header alone; lengths and PIN value need a following UpdatePinSdo. For a PIN that
// came from ReadPinSdo, 9C and 9D carry DefaultHeaderWord and not words taken from the card.
void CreatePinSdo(Card& card, const std::shared_ptr<Pin>& pin) {
    const Pin& p = Require(pin);
    TlvBuilder builder = BeginHeader(SdoClass::Pin, p.GetIdentifier());
    builder.Add("9A", p.GetMaxTries());
    builder.Add("9B", p.GetRemainingTries());
    builder.Add("9C", UInt16ToBytes(p.GetWord9C()));
    builder.Add("9D", UInt16ToBytes(p.GetWord9D()));
    AddAccessRules(builder, p.GetAccessRules());
    builder.Open("A5");
    builder.Add("01", p.GetA5Byte01());
    builder.Add("02", p.GetA5Byte02());
    builder.Add("03", p.GetA5Byte03());
    builder.Close();
    EndHeader(card, builder);
}

// Sends no key material; the components go out separately through UpdatePrivateKeySdo.
void CreatePrivateKeySdo(Card& card, const std::shared_ptr<PrivateKey>& key) {
    const PrivateKey& k = Require(key);
    TlvBuilder builder = BeginHeader(SdoClass::PrivateKey, k.GetIdentifier());
    builder.Add("9E", k.GetByte9E());
    AddAccessRules(builder, k.GetAccessRules());
    builder.Add("80", UInt16ToBytes(k.GetKeySize()));
    EndHeader(card, builder);
}

void CreatePublicKeySdo(Card& card, const std::shared_ptr<PublicKey>& key) {
    const PublicKey& k = Require(key);
    TlvBuilder builder = BeginHeader(SdoClass::PublicKey, k.GetIdentifier());
    // Elements are sent in the order they are added, and here the size precedes the access rules,
    // the reverse of the private and secret key headers. Merging the creators would change the
    // bytes on the wire.
    builder.Add("80", UInt16ToBytes(k.GetKeySize()));
    AddAccessRules(builder, k.GetAccessRules());
    EndHeader(card, builder);
}

void CreateSecretKeySdo(Card& card, const std::shared_ptr<SecretKey>& key) {
    const SecretKey& k = Require(key);
    TlvBuilder builder = BeginHeader(SdoClass::SecretKey, k.GetIdentifier());
    // Keys have no tries, so both counts are 0, yet this header includes them, unlike those of
    // private and public keys. ReadSecretKeySdo does not read them back.
    builder.Add("9A", k.GetMaxTries());
    builder.Add("9B", k.GetRemainingTries());
    AddAccessRules(builder, k.GetAccessRules());
    builder.Add("80", UInt16ToBytes(k.GetKeySize()));
    EndHeader(card, builder);
}

void CreateSecurityEnvironmentSdo(Card& card, const std::shared_ptr<SecurityEnvironment>& environment) {
    const SecurityEnvironment& e = Require(environment);
    TlvBuilder builder = BeginHeader(SdoClass::SecurityEnvironment, e.GetIdentifier());
    AddAccessRules(builder, e.GetAccessRules());
    // The CRT data sits in A5 under tag 01, the place from which ReadSecurityEnvironmentSdo takes
    // it.
    builder.Open("A5");
    builder.Add("01", e.GetCrtData());
    builder.Close();
    EndHeader(card, builder);
}

void CreateDiffieHellmanSdo(Card& card, const std::shared_ptr<DiffieHellman>& parameters) {
    const DiffieHellman& d = Require(parameters);
    TlvBuilder builder = BeginHeader(SdoClass::DiffieHellman, d.GetIdentifier());
    builder.Add("80", UInt16ToBytes(d.GetSize()));
    AddAccessRules(builder, d.GetAccessRules());
    EndHeader(card, builder);
}

// With only a value set, the template holds just tag 82 and the lengths are left out of the
// command.
void UpdatePinSdo(Card& card, const std::shared_ptr<Pin>& pin) {
    const Pin& p = Require(pin);
    ValueTemplate values;
    values.Add(Tag({0x80}), p.GetMaxLength());
    values.Add(Tag({0x81}), p.GetMinLength());
    values.Add(Tag({0x82}), p.GetValue());
    SendUpdate(card, values, SdoClass::Pin, p.GetIdentifier(), Tag({0x7F, 0x41}));
}

// Whichever components are set go out in this order, without a check for a full set: setting p
// alone sends p alone. Whoever fills the key decides what the card receives.
void UpdatePrivateKeySdo(Card& card, const std::shared_ptr<PrivateKey>& key) {
    const PrivateKey& k = Require(key);
    ValueTemplate values;
    values.Add(Tag({0x92}), k.GetP());
    values.Add(Tag({0x93}), k.GetQ());
    values.Add(Tag({0x94}), k.GetQInv());
    values.Add(Tag({0x95}), k.GetDp());
    values.Add(Tag({0x96}), k.GetDq());
    values.Add(Tag({0x80}), k.GetValueTemplateByte());
    SendUpdate(card, values, SdoClass::PrivateKey, k.GetIdentifier(), Tag({0x7F, 0x48}));
}

void UpdatePublicKeySdo(Card& card, const std::shared_ptr<PublicKey>& key) {
    const PublicKey& k = Require(key);
    ValueTemplate values;
    // Tags 81 and 82 must agree with the paths in ReadPublicKeySdo. A 256-byte modulus needs a
    // long-form length, 81 82 01 00, and so takes 260 bytes.
    values.Add(Tag({0x81}), k.GetModulus());
    values.Add(Tag({0x82}), k.GetExponent());
    values.Add(Tag({0x80}), k.GetValueTemplateByte());
    values.Add(Tag({0x5F, 0x20}), k.GetValue5F20());
    values.Add(Tag({0x5F, 0x4C}), k.GetValue5F4C());
    SendUpdate(card, values, SdoClass::PublicKey, k.GetIdentifier(), Tag({0x7F, 0x49}));
}

void UpdateSecretKeySdo(Card& card, const std::shared_ptr<SecretKey>& key) {
    const SecretKey& k = Require(key);
    ValueTemplate values;
    values.Add(Tag({0x90}), k.GetValue90());
    values.Add(Tag({0x91}), k.GetValue91());
    values.Add(Tag({0x80}), k.GetValueTemplateByte());
    SendUpdate(card, values, SdoClass::SecretKey, k.GetIdentifier(), Tag({0xA2}));
}

void UpdateSecurityEnvironmentSdo(Card& card, const std::shared_ptr<SecurityEnvironment>& environment) {
    const SecurityEnvironment& e = Require(environment);
    ValueTemplate values;
    values.Add(Tag({0x7B}), e.GetValue7B());
    // The empty template tag makes Build skip its wrapping step, so 7B lands directly under BF FB
    // and the reference.
    SendUpdate(card, values, SdoClass::SecurityEnvironment, e.GetIdentifier(), {});
}

// Unlike the reader, which asks for the three values one by one, this puts those present into a
// single A3 template and one command.
void UpdateDiffieHellmanSdo(Card& card, const std::shared_ptr<DiffieHellman>& parameters) {
    const DiffieHellman& d = Require(parameters);
    ValueTemplate values;
    values.Add(Tag({0x97}), d.GetValue97());
    values.Add(Tag({0x98}), d.GetValue98());
    values.Add(Tag({0x99}), d.GetValue99());
    SendUpdate(card, values, SdoClass::DiffieHellman, d.GetIdentifier(), Tag({0xA3}));
}

}  // namespace Orv::Middleware::Terminal
