#include "terminal/CardOutcome.h"

#include "platform/PcscApi.h"

namespace Orv::Middleware::Terminal {

CardOutcome JudgePcscResult(long result) {
    // The codes compare by their 32 bits, whether LONG holds them sign-extended or not.
    switch (static_cast<std::uint32_t>(result)) {
        case static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD):
        case static_cast<std::uint32_t>(SCARD_W_REMOVED_CARD):
            return CardOutcome{CardOutcomeKind::CardGone, std::nullopt};
        case static_cast<std::uint32_t>(SCARD_E_NO_SERVICE):
        case static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED):
        case static_cast<std::uint32_t>(SCARD_E_NO_READERS_AVAILABLE):
        case static_cast<std::uint32_t>(SCARD_E_READER_UNAVAILABLE):
        case static_cast<std::uint32_t>(SCARD_E_UNKNOWN_READER):
        case static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE):
            return CardOutcome{CardOutcomeKind::ReaderGone, std::nullopt};
        default:
            return CardOutcome{CardOutcomeKind::Passing, std::nullopt};
    }
}

CardOutcome JudgeConnectResult(long result, std::span<const std::uint8_t> atr) {
    if (static_cast<std::uint32_t>(result) == static_cast<std::uint32_t>(SCARD_E_PROTO_MISMATCH) &&
        !atr.empty() && !AtrOffersT1(atr))
        return CardOutcome{CardOutcomeKind::CardAnswered, std::nullopt, true};
    return JudgePcscResult(result);
}

bool AtrOffersT1(std::span<const std::uint8_t> atr) {
    // TS, T0, then for each level the interface bytes TAi, TBi, TCi and TDi that the indicator of the level
    // before announces (T0's high nibble for level 1, TDi's high nibble after). TA2, when present, fixes the
    // card to the one protocol of its low nibble. An ATR cut short says nothing for certain.
    std::size_t at = 1;
    for (int level = 1; at < atr.size(); ++level) {
        const unsigned present = atr[at] >> 4;
        at += 1;
        if (level == 2 && (present & 0x1) != 0) return at >= atr.size() || (atr[at] & 0x0F) == 1;
        if ((present & 0x8) == 0) return false;  // no TDi: no further protocol offered
        at += ((present & 0x1) != 0) + ((present & 0x2) != 0) + ((present & 0x4) != 0);
        if (at >= atr.size()) return true;
        if ((atr[at] & 0x0F) == 1) return true;
    }
    return true;
}

}  // namespace Orv::Middleware::Terminal
