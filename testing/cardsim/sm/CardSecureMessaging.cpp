// Card-side secure messaging: the command checks a card makes and the answer layout the host expects.
#include "testing/cardsim/sm/CardSecureMessaging.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace Orv::CardSim::Sm {
namespace {

// Opens protected commands and protects answers for one session, sharing two keys and a send
// sequence counter between both directions. A command is split into data objects, its layout is
// checked, the counter steps, the MAC is verified, and only then are the data decrypted and a
// plain CommandApdu returned. An answer is built in the reverse order: encrypt, append the status,
// then compute the MAC. Calls must follow the real exchange, one UnwrapCommand and then one
// WrapResponse, or the counter no longer matches the host's and MACs fail.
constexpr std::uint8_t kTagPlainOdd = 0x85;
constexpr std::uint8_t kTagPlainEven = 0x87;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagStatus = 0x99;
constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kPaddingIndicator = 0x01;

struct DataObject {
    std::uint8_t tag = 0;
    std::size_t start = 0;  // offset of the tag byte in the data field
    // A view into the command's data field, so it must not outlive that command.
    ByteSpan value;
};

// Splits the data field into one-byte-tag BER-TLV objects; nothing when a length runs past the end.
std::optional<std::vector<DataObject>> SplitDataObjects(ByteSpan field) {
    std::vector<DataObject> objects;
    std::size_t pos = 0;
    while (pos < field.size()) {
        DataObject object;
        object.start = pos;
        object.tag = field[pos++];
        if (pos >= field.size()) return std::nullopt;
        std::size_t length = field[pos++];
        // Above 80 the low bits count the length bytes that follow: 81 C8 means 200 and 82 01 00
        // means 256. More than two are refused.
        if (length > 0x80) {
            const std::size_t lengthBytes = length - 0x80;
            if (lengthBytes > 2 || field.size() - pos < lengthBytes) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | field[pos++];
        } else if (length == 0x80) {
            return std::nullopt;  // indefinite length has no place in SM
        }
        // Comparing with the bytes that remain, rather than adding length to pos, cannot overflow
        // because pos never passes the end.
        if (field.size() - pos < length) return std::nullopt;
        object.value = field.subspan(pos, length);
        pos += length;
        objects.push_back(object);
    }
    return objects;
}

// Uses the shortest BER form: 127 becomes 7F, 200 becomes 81 C8 and 256 becomes 82 01 00.
void AppendLength(Bytes& out, std::size_t length) {
    if (length <= 0x7F) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    }
}

UnwrapResult Fail(std::uint16_t sw) {
    UnwrapResult result;
    result.failureSw = sw;
    return result;
}

}  // namespace

void IncrementSendSequenceCounter(SendSequenceCounter& ssc) {
    for (auto it = ssc.rbegin(); it != ssc.rend(); ++it) {
        // A byte that became 00 has wrapped and carries into the one before it: a counter ending
        // 00 FF becomes 01 00.
        if (++*it != 0) return;
    }
}

CardSecureMessaging::CardSecureMessaging(ByteSpan kEnc, ByteSpan kMac, ByteSpan ssc)
    : kEnc_(kEnc.begin(), kEnc.end()), kMac_(kMac.begin(), kMac.end()) {
    // The copies are wiped by hand because the destructor does not run when the constructor
    // throws.
    if (kEnc.size() != 16 || kMac.size() != 16 || ssc.size() != ssc_.size()) {
        CardCrypto::Wipe(kEnc_);
        CardCrypto::Wipe(kMac_);
        throw std::invalid_argument("secure messaging: KEnc and KMac need 16 bytes, the SSC 8");
    }
    std::copy(ssc.begin(), ssc.end(), ssc_.begin());
}

CardSecureMessaging::~CardSecureMessaging() {
    CardCrypto::Wipe(kEnc_);
    CardCrypto::Wipe(kMac_);
}

UnwrapResult CardSecureMessaging::UnwrapCommand(ByteSpan apdu) {
    const std::optional<CommandApdu> outer = ParseCommandApdu(apdu);
    if (!outer) return Fail(StatusWord::kWrongLength);
    return UnwrapCommand(*outer);
}

UnwrapResult CardSecureMessaging::UnwrapCommand(const CommandApdu& outer) {
    // Both bits are required; a CLA with just one of them, such as 04, is answered 6882.
    if ((outer.cla & 0x0C) != 0x0C) return Fail(StatusWord::kSecureMessagingNotSupported);
    if (outer.data.empty()) return Fail(StatusWord::kSmDataObjectsMissing);

    const ByteSpan field(outer.data);
    const auto objects = SplitDataObjects(field);
    if (!objects) return Fail(StatusWord::kSmDataObjectsIncorrect);
    // A MAC that is present but not last is a wrong layout (6988); none at all is a missing object
    // (6987).
    if (objects->empty() || objects->back().tag != kTagMac) {
        bool anyMac = false;
        for (const DataObject& object : *objects) anyMac = anyMac || object.tag == kTagMac;
        return Fail(anyMac ? StatusWord::kSmDataObjectsIncorrect : StatusWord::kSmDataObjectsMissing);
    }
    const DataObject& macObject = objects->back();
    if (macObject.value.size() != 8) return Fail(StatusWord::kSmDataObjectsIncorrect);

    // Before 8E: at most one cryptogram object, then at most one 97, in that order.
    const DataObject* cryptogramObject = nullptr;
    const DataObject* leObject = nullptr;
    for (std::size_t i = 0; i + 1 < objects->size(); ++i) {
        const DataObject& object = (*objects)[i];
        // Demanding index 0 rejects both a second cryptogram and one placed after 97. The loop
        // stops before the last object, the MAC already checked.
        if ((object.tag == kTagPlainEven || object.tag == kTagPlainOdd) && i == 0) {
            cryptogramObject = &object;
        } else if (object.tag == kTagLe && leObject == nullptr) {
            leObject = &object;
        } else {
            return Fail(StatusWord::kSmDataObjectsIncorrect);
        }
    }

    // The counter moves only once the layout is accepted, so the failures above leave it
    // unchanged, while a wrong MAC or bad content below has already advanced it.
    IncrementSendSequenceCounter(ssc_);
    // The four header bytes are padded to a full 8-byte block. The objects follow as received,
    // including their original length encoding, up to the 8E tag.
    Bytes macInput{outer.cla, outer.ins, outer.p1, outer.p2, 0x80, 0x00, 0x00, 0x00};
    macInput.insert(macInput.end(), field.begin(),
                    field.begin() + static_cast<std::ptrdiff_t>(macObject.start));
    const Mac expected = CardCrypto::RetailMac(kMac_, macInput, ssc_);
    // The MAC object's length was checked above, so 8 bytes can be read from both sides.
    if (CRYPTO_memcmp(expected.data(), macObject.value.data(), expected.size()) != 0)
        return Fail(StatusWord::kSmDataObjectsIncorrect);

    CommandApdu plain;
    // Clears only the secure-messaging bits: 0C becomes 00, and 1C becomes 10 with chaining kept.
    plain.cla = static_cast<std::uint8_t>(outer.cla & ~0x0C);
    plain.ins = outer.ins;
    plain.p1 = outer.p1;
    plain.p2 = outer.p2;
    plain.secureMessaging = true;

    if (leObject != nullptr) {
        if (leObject->value.size() != 1) return Fail(StatusWord::kSmDataObjectsIncorrect);
        plain.le = leObject->value[0];
    }
    if (cryptogramObject != nullptr) {
        // The object's kind has to match the INS: 85 carries data of odd-INS commands (BER-TLV data), 87 the
        // rest.
        const bool oddIns = (outer.ins & 0x01) != 0;
        if ((cryptogramObject->tag == kTagPlainOdd) != oddIns)
            return Fail(StatusWord::kSmDataObjectsIncorrect);
        ByteSpan cryptogram = cryptogramObject->value;
        // Only 87 carries a padding indicator before the cryptogram; 85 starts with the cryptogram
        // itself.
        if (cryptogramObject->tag == kTagPlainEven) {
            if (cryptogram.empty() || cryptogram[0] != kPaddingIndicator)
                return Fail(StatusWord::kSmDataObjectsIncorrect);
            cryptogram = cryptogram.subspan(1);
        }
        // TripleDesCbcDecrypt throws on partial blocks, so bad lengths from the host are turned
        // into a status word first.
        if (cryptogram.empty() || cryptogram.size() % CardCrypto::kBlockSize != 0)
            return Fail(StatusWord::kSmDataObjectsIncorrect);
        Bytes padded = CardCrypto::TripleDesCbcDecrypt(kEnc_, cryptogram);
        std::optional<Bytes> data = CardCrypto::Unpad(padded);
        CardCrypto::Wipe(padded);
        if (!data) return Fail(StatusWord::kSmDataObjectsIncorrect);
        plain.data = std::move(*data);
    }

    UnwrapResult result;
    result.command = std::move(plain);
    return result;
}

ResponseApdu CardSecureMessaging::WrapResponse(ByteSpan data, std::uint16_t sw, std::uint8_t commandIns) {
    // This step pairs with the one in UnwrapCommand, so the command and its answer are protected
    // under different counter values.
    IncrementSendSequenceCounter(ssc_);
    const std::uint8_t sw1 = static_cast<std::uint8_t>(sw >> 8);
    const std::uint8_t sw2 = static_cast<std::uint8_t>(sw & 0xFF);

    Bytes out;
    // Without data no cryptogram object is sent, and the answer is just 99 and 8E, 14 bytes. With
    // 10 data bytes, padding gives 16, the 87 object takes 19 and the whole field 33.
    if (!data.empty()) {
        Bytes padded = CardCrypto::Pad(data);
        const Bytes cryptogram = CardCrypto::TripleDesCbcEncrypt(kEnc_, padded);
        CardCrypto::Wipe(padded);
        if ((commandIns & 0x01) != 0) {
            out.push_back(kTagPlainOdd);
            AppendLength(out, cryptogram.size());
        } else {
            out.push_back(kTagPlainEven);
            // The length counts the indicator byte as well: a 16-byte cryptogram is announced as
            // 11 hex.
            AppendLength(out, cryptogram.size() + 1);
            out.push_back(kPaddingIndicator);
        }
        out.insert(out.end(), cryptogram.begin(), cryptogram.end());
    }
    out.insert(out.end(), {kTagStatus, 0x02, sw1, sw2});
    // Computed before 8E is appended, so it covers the cryptogram object and the status object,
    // and a changed status inside 99 would be noticed.
    const Mac mac = CardCrypto::RetailMac(kMac_, out, ssc_);
    out.insert(out.end(), {kTagMac, 0x08});
    out.insert(out.end(), mac.begin(), mac.end());
    return ResponseApdu{std::move(out), sw};
}

}  // namespace Orv::CardSim::Sm
