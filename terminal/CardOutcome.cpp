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
        case static_cast<std::uint32_t>(SCARD_E_PROTO_MISMATCH):
            return CardOutcome{CardOutcomeKind::CardAnswered, std::nullopt, true};
        default:
            return CardOutcome{CardOutcomeKind::Passing, std::nullopt};
    }
}

}  // namespace Orv::Middleware::Terminal
