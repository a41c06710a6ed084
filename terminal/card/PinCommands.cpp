// PIN commands. VERIFY and CHANGE REFERENCE DATA bypass Card::Execute because a wrong value (63Cx) is an
// answer to report with the tries left, not a failed command.
#include "terminal/card/PinCommands.h"

#include <cstdio>
#include <optional>

#include "terminal/Encoding.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/card/SensitiveData.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::uint8_t kCla = 0x00;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kInsResetRetryCounter = 0x2C;
// RESET RETRY COUNTER with a new value and no resetting code.
constexpr std::uint8_t kNewValueOnly = 0x02;
constexpr char kBlank = ' ';

const std::uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The commands that bypass Card::Execute are not chained, so their data must fit one command.
void RequireFits(Card& card, std::size_t length) {
    if (length > card.GetMaxDataSize())
        throw TerminalException(TerminalError::InvalidArgument, "Pin length exceeds the command size.");
}

// 63Cx and 6300 are wrong values; the detail is the count left, two upper-case hex digits.
void JudgePinAnswer(const ApduResponse& response) {
    if (response.GetSw1() == 0x63) {
        char tries[3];
        std::snprintf(tries, sizeof tries, "%02X", static_cast<unsigned>(response.GetSw2() & 0x0F));
        throw TerminalException(TerminalError::PinVerificationFailed, "Wrong PIN value.", tries);
    }
    if (response.GetStatusWord() == 0x9000) return;
    throw TerminalException::CardAnswered(response.GetStatusWord());
}

// The PIN's tries left that the card's refusal of its value tells: the count a wrong value leaves (63Cx), or
// none when the card answers that the PIN is blocked (6983), whoever used its tries up. Other failures tell
// nothing of them.
std::optional<std::uint8_t> TriesAfterRefusal(const TerminalException& failure) {
    if (failure.Is(TerminalError::PinVerificationFailed)) return HexTextToByte(failure.GetDetail());
    if (JudgeCardFailure(failure).IsCardAnswer(StatusWords::AuthenticationBlocked)) return 0;
    return std::nullopt;
}

Card& CardOf(const ComplexCardObject& object) {
    Card* card = object.GetCard();
    if (card == nullptr) throw TerminalException(TerminalError::InvalidState, "Card object has no card.");
    return *card;
}

}  // namespace

void VerifyPinApdu(Card& card, const std::string& value, std::uint8_t reference) {
    RequireFits(card, value.size());
    const SensitiveApduCommand command(kCla, kInsVerify, 0x00, reference, Bytes(value), value.size(), 0x00);
    JudgePinAnswer(card.CardBase::Execute(command));
}

void ChangeReferenceData(Card& card, const std::string& oldValue, const std::string& newValue,
                         std::uint8_t reference) {
    if (oldValue.empty() || newValue.empty())
        throw TerminalException(TerminalError::InvalidArgument, "Pin length is 0.");
    // Checked before the VERIFY, so a change that cannot be sent does not spend a verification.
    RequireFits(card, oldValue.size() + newValue.size());
    VerifyPinApdu(card, oldValue, reference);

    SecretBytes data;
    data.Get().reserve(oldValue.size() + newValue.size());
    data.Get().insert(data.Get().end(), oldValue.begin(), oldValue.end());
    data.Get().insert(data.Get().end(), newValue.begin(), newValue.end());
    const SensitiveApduCommand command(kCla, kInsChangeReferenceData, 0x00, reference, data.Get().data(),
                                       data.Get().size(), 0x00);
    JudgePinAnswer(card.CardBase::Execute(command));
}

void ResetRetryCounter(Card& card, std::uint8_t reference, const std::string& value) {
    const SensitiveApduCommand command(kCla, kInsResetRetryCounter, kNewValueOnly, reference, Bytes(value),
                                       value.size(), 0x00);
    card.Execute(command);
}

std::string Pin::BlankValue() const {
    // A Pin built by a caller rather than read from the card may not know its maximum length.
    if (!GetMaxLength())
        throw TerminalException(TerminalError::InvalidArgument, "Pin maximum length is unknown.");
    return std::string(static_cast<std::size_t>(*GetMaxLength()) + 1, kBlank);
}

void Pin::Verify(const std::string& value) {
    const std::string blank = value.empty() ? BlankValue() : std::string();
    const std::string& presented = value.empty() ? blank : value;
    const std::uint8_t reference = HexTextToByte(GetIdentifier());
    try {
        VerifyPinApdu(CardOf(*this), presented, reference);
    } catch (const TerminalException& e) {
        if (const auto tries = TriesAfterRefusal(e)) SetRemainingTries(*tries);
        throw;
    }
    SetRemainingTries(GetMaxTries());
}

void Pin::Change(const std::string& oldValue, const std::string& newValue) {
    if (oldValue.empty() || newValue.empty())
        throw TerminalException(TerminalError::InvalidArgument, "Passed pin empty!");
    const std::uint8_t reference = HexTextToByte(GetIdentifier());
    try {
        ChangeReferenceData(CardOf(*this), oldValue, newValue, reference);
    } catch (const TerminalException& e) {
        if (const auto tries = TriesAfterRefusal(e)) SetRemainingTries(*tries);
        throw;
    }
    SetRemainingTries(GetMaxTries());
}

void Pin::Unblock(const std::string& newValue) {
    const std::string blank = newValue.empty() ? BlankValue() : std::string();
    const std::string& value = newValue.empty() ? blank : newValue;
    const std::uint8_t reference = HexTextToByte(GetIdentifier());
    // A refusal (6983 included: the authentication the reset needs is blocked) leaves this PIN's tries as
    // they were.
    ResetRetryCounter(CardOf(*this), reference, value);
    SetRemainingTries(GetMaxTries());
}

}  // namespace Orv::Middleware::Terminal
