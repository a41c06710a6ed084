// Short-APDU parsing and encoding on the card's side, and the simulator's own hex helper.
#include "testing/cardsim/CardApdu.h"

#include <cctype>

namespace Orv::CardSim {

// Converts short APDUs between bytes and records, and bytes to and from hexadecimal text. The
// parser tells the cases apart by the length of what follows the four header bytes. Encode writes
// the data length as one byte, so data may hold at most 255 bytes, and the secureMessaging flag is
// not part of the encoding.
Bytes CommandApdu::Encode() const {
    Bytes out{cla, ins, p1, p2};
    if (!data.empty()) {
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le) out.push_back(*le);
    return out;
}

std::optional<CommandApdu> ParseCommandApdu(ByteSpan apdu) {
    if (apdu.size() < 4) return std::nullopt;
    CommandApdu command{apdu[0], apdu[1], apdu[2], apdu[3]};
    const ByteSpan body = apdu.subspan(4);
    if (body.empty()) return command;  // case 1
    // Tested before Lc is read, since a lone 00 is a valid Le but would be refused as an Lc.
    if (body.size() == 1) {            // case 2
        command.le = body[0];
        return command;
    }
    const std::size_t lc = body[0];
    if (lc == 0) return std::nullopt;  // an extended length: this card speaks short APDUs only
    // With Lc 02, a body of 3 bytes is case 3 and one of 4 bytes is case 4, its last byte being
    // Le.
    if (body.size() == 1 + lc) {       // case 3
        command.data.assign(body.begin() + 1, body.end());
        return command;
    }
    if (body.size() == 2 + lc) {  // case 4
        command.data.assign(body.begin() + 1, body.end() - 1);
        command.le = body.back();
        return command;
    }
    return std::nullopt;
}

Bytes ResponseApdu::Encode() const {
    Bytes out = data;
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return out;
}

std::string ToHex(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

// "3F 00" gives two bytes, "3 F" and "3F0" give nothing, and an empty text gives an empty result.
std::optional<Bytes> FromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // toupper is undefined for negative values, hence the cast through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' && high < 0) continue;
        const int value = nibble(c);
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>((high << 4) | value));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace Orv::CardSim
