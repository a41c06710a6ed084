// The one judgement of a failed card operation: every caller that must tell what a failure says about the
// card asks JudgeCardFailure (or JudgePcscResult, terminal/CardOutcome.h, for a PC/SC call it made itself)
// and acts on the one answer it gives. The judgement reads the code and the status word that the failure
// carries as values, never texts.
#pragma once

#include <optional>
#include <string>

#include "terminal/CardOutcome.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

class Card;

// Judges a failed card operation. A status word answered plainly (-5) and the bare status word of a protected
// command (-8 carrying it) are the card's answers alike; a -8 without one is a broken channel.
CardOutcome JudgeCardFailure(const TerminalException& failure);
// Judges a failed operation on this card with what is known of it: a card whose class has no profile (a
// plain card) is not supported before any command, so every failure of it, whatever code its actions give
// (-13 "Action not found." among them), is that final answer.
CardOutcome JudgeCardFailure(const TerminalException& failure, const Card& card);

// The card's answer to the question of its serial number, as the certificate watchers ask it. A refusal is
// asked once more at once: a card that refuses again does not give its serial number in this insertion.
struct SerialNumberAnswer {
    std::string serialNumber;  // empty when the read failed
    // The judgement of the last failure, when the read failed.
    std::optional<CardOutcome> outcome;
    std::string failure;  // its text

    // Final for the insertion: the card holds no serial number (6A82, 6A88) or refused the read twice.
    bool IsNotOnCard() const { return outcome && outcome->IsNotOnCard(); }
    bool IsRefused() const { return outcome && outcome->IsCardAnswer() && !outcome->IsNotOnCard(); }
};
SerialNumberAnswer AskSerialNumber(Card& card);

// JudgeCardFailure(failure).IsNotOnCard().
bool IsNotOnCard(const TerminalException& failure);
// Whether the failure leaves the card's state open, so that a later attempt may well succeed: every outcome
// but the card's own answer.
bool IsPassingFailure(const TerminalException& failure);

}  // namespace Orv::Middleware::Terminal
