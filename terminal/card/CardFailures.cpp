#include "terminal/card/CardFailures.h"

#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

namespace {

CardOutcome Outcome(CardOutcomeKind kind, std::optional<std::uint16_t> statusWord = std::nullopt) {
    return CardOutcome{kind, statusWord};
}

// Execution errors and failures without diagnosis leave the card as it was: the same command may pass.
bool IsPassingStatusWord(std::uint16_t statusWord) {
    const unsigned sw1 = statusWord >> 8;
    return sw1 == 0x64 || sw1 == 0x65 || sw1 == 0x66 || sw1 == 0x6F;
}

}  // namespace

CardOutcome JudgeCardFailure(const TerminalException& failure) {
    if (failure.Is(TerminalError::CardHasBeenRemoved) || failure.Is(TerminalError::CardNotPresent))
        return Outcome(CardOutcomeKind::CardGone);
    const auto statusWord = failure.GetStatusWord();
    if (failure.Is(TerminalError::InvalidApduResponse) || failure.Is(TerminalError::SecureChannelCorrupt)) {
        // Without a status word: an answer cut short or malformed, or a channel that broke (the next attempt
        // authenticates afresh).
        if (!statusWord) return Outcome(CardOutcomeKind::Passing);
        if (IsPassingStatusWord(*statusWord)) return Outcome(CardOutcomeKind::Passing, statusWord);
        return Outcome(CardOutcomeKind::CardAnswered, statusWord);
    }
    // A failed PIN verification, a card class that does not fit and content the card holds malformed are
    // the card's own answers; so is any other failure that carries a status word.
    if (failure.Is(TerminalError::PinVerificationFailed) || failure.Is(TerminalError::CardNotSupported) ||
        failure.Is(TerminalError::InvalidFileFormat) || (statusWord && !IsPassingStatusWord(*statusWord)))
        return Outcome(CardOutcomeKind::CardAnswered, statusWord);
    // A reset, a PC/SC failure (the library reports a reader gone away as a removal), and everything the
    // host's side failed at.
    return Outcome(CardOutcomeKind::Passing, statusWord);
}

CardOutcome JudgeCardFailure(const TerminalException& failure, const Card& card) {
    if (card.IsSupported()) return JudgeCardFailure(failure);
    CardOutcome outcome = Outcome(CardOutcomeKind::CardAnswered, failure.GetStatusWord());
    outcome.notSupported = true;
    return outcome;
}

SerialNumberAnswer AskSerialNumber(Card& card) {
    SerialNumberAnswer answer;
    for (int refusals = 0;;) {
        try {
            answer.serialNumber = card.GetSerialNumber();
            answer.outcome.reset();
            answer.failure.clear();
            return answer;
        } catch (const TerminalException& e) {
            answer.outcome = JudgeCardFailure(e, card);
            answer.failure = e.what();
            if (answer.IsRefused() && ++refusals < 2) continue;
            return answer;
        }
    }
}

bool IsNotOnCard(const TerminalException& failure) { return JudgeCardFailure(failure).IsNotOnCard(); }

bool IsPassingFailure(const TerminalException& failure) { return !JudgeCardFailure(failure).IsCardAnswer(); }

}  // namespace Orv::Middleware::Terminal
