// Short APDU parsing and encoding for the simulated card's security layer.
#include "testing/cardsim/sm/CardApdu.h"

namespace Orv::CardSim::Sm {

// Converts between short APDU bytes and the records the card works with, keeping no state; the
// parser tells the APDU cases apart by total length alone.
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
    CommandApdu command;
    command.cla = apdu[0];
    command.ins = apdu[1];
    command.p1 = apdu[2];
    command.p2 = apdu[3];
    if (apdu.size() == 4) return command;
    // With no data a fifth byte can only be Le, so 00 here is a valid Le and not an empty Lc.
    if (apdu.size() == 5) {
        command.le = apdu[4];
        return command;
    }
    const std::size_t lc = apdu[4];
    if (lc == 0) return std::nullopt;  // extended length: not spoken by this card
    // Lc must account for every byte: Lc 3 allows 8 bytes in total, or 9 when an Le follows.
    if (apdu.size() != 5 + lc && apdu.size() != 6 + lc) return std::nullopt;
    command.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (apdu.size() == 6 + lc) command.le = apdu.back();
    return command;
}

Bytes ResponseApdu::Encode() const {
    Bytes out = data;
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return out;
}

}  // namespace Orv::CardSim::Sm
