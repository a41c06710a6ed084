// What a failed card operation says about the card, and the judgement of the PC/SC results that the PC/SC
// layer and the card model meet alike. The judgement of a whole failure (a TerminalException) builds on this
// one: terminal/card/CardFailures.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace Orv::Middleware::Terminal {

// The card's status words that callers act on.
namespace StatusWords {
inline constexpr std::uint16_t Ok = 0x9000;
inline constexpr std::uint16_t WrongLength = 0x6700;
inline constexpr std::uint16_t AuthenticationBlocked = 0x6983;
inline constexpr std::uint16_t NoCurrentFile = 0x6986;
inline constexpr std::uint16_t NotFound = 0x6A82;  // file or application
inline constexpr std::uint16_t ReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t FileExists = 0x6A89;
}  // namespace StatusWords

// What a failure says, one kind per outcome.
enum class CardOutcomeKind {
    // The card answered with a status word that says something about it (a file absent, a refusal, a
    // blocked PIN, ...): the same command gets the same answer again. The caller decides by the status word.
    CardAnswered,
    // The card has left the reader.
    CardGone,
    // The reader or the smart-card service has gone away.
    ReaderGone,
    // A failure that says nothing lasting about the card and is worth another try: a reset or broken
    // connection, a broken secure channel, a card another program holds, an answer cut short, a status word
    // of the card's execution errors (64xx, 65xx, 66xx) or of a failure without diagnosis (6Fxx).
    Passing,
};

struct CardOutcome {
    CardOutcomeKind kind = CardOutcomeKind::Passing;
    // The card's status word behind the failure, when it gave one (also for a passing status word).
    std::optional<std::uint16_t> statusWord;
    // The card is not one of the supported card classes: a final answer for as long as it stays in.
    bool notSupported = false;

    bool IsCardAnswer() const { return kind == CardOutcomeKind::CardAnswered; }
    // Whether the card answered with this status word.
    bool IsCardAnswer(std::uint16_t word) const { return IsCardAnswer() && statusWord == word; }
    // The card answered that what the command addressed is not on it (6A82 or 6A88).
    bool IsNotOnCard() const {
        return IsCardAnswer(StatusWords::NotFound) || IsCardAnswer(StatusWords::ReferenceNotFound);
    }
    bool IsCardGone() const { return kind == CardOutcomeKind::CardGone; }
    bool IsReaderGone() const { return kind == CardOutcomeKind::ReaderGone; }
    bool IsPassing() const { return kind == CardOutcomeKind::Passing; }
    bool IsNotSupported() const { return notSupported; }
};

// Judges a PC/SC result other than success of a call made directly on the card or reader. A card that left
// is gone; a reader, a reader list or a service that went away (or a handle it no longer knows) is a reader
// gone; everything else may pass: a time-out, a sharing violation, a reset, and an exchange that broke off
// or that a card did not answer (a card pulled in the middle of it is told by asking the reader, not by the
// code the exchange failed with).
CardOutcome JudgePcscResult(long result);

// Judges a failed connection to the card whose answer to reset is `atr` (empty when not known), asked for
// protocol T=1. A card whose ATR offers no T=1 (SCARD_E_PROTO_MISMATCH) has answered for good: it is not
// supported. A card that offers T=1 and still does not get it is held by another program in another
// protocol: that may pass.
CardOutcome JudgeConnectResult(long result, std::span<const std::uint8_t> atr);

// Whether an answer to reset offers protocol T=1 among its TDi bytes (ISO/IEC 7816-3): an ATR without TD1
// offers T=0 only, and TA2 fixes the card to the protocol it names. An ATR cut short may offer it.
bool AtrOffersT1(std::span<const std::uint8_t> atr);

}  // namespace Orv::Middleware::Terminal
