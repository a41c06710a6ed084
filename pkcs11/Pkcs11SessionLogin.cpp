// Log-in, log-out and PIN change: the PIN is verified on the card, then kept encrypted in the slot. Plain PIN
// copies live only in wiped buffers.
#include <cstdlib>
#include <memory>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::CacheFlags;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

SecretText PinText(const CK_UTF8CHAR* pin, CK_ULONG length) {
    if (pin == nullptr || length == 0) return SecretText();
    return SecretText(reinterpret_cast<const char*>(pin), length);
}

// The tries left that a refused VERIFY reports as two hexadecimal digits; -1 when the detail is not a number.
long RemainingTries(const TerminalException& e) {
    const std::string& detail = e.GetDetail();
    if (detail.empty()) return -1;
    char* end = nullptr;
    const long value = std::strtol(detail.c_str(), &end, 16);
    return end != nullptr && *end == '\0' ? value : -1;
}

// A PIN the card cannot take (its length outside the PIN's lengths) is refused without a card command. An
// empty PIN keeps its own rule (the card is asked with blanks).
bool PinLengthFits(const Terminal::Pin& pin, std::size_t length) {
    if (length == 0) return true;
    if (pin.GetMinLength() && length < *pin.GetMinLength()) return false;
    if (pin.GetMaxLength() && length > *pin.GetMaxLength()) return false;
    return true;
}

std::shared_ptr<Terminal::Pin> CardPin(const std::shared_ptr<Terminal::Card>& card, const std::string& id) {
    auto pin = card->GetObject<Terminal::Pin>(id, CacheOrCard);
    if (!pin) throw TerminalException(TerminalError::InvalidState, "PIN object not available.");
    return pin;
}

}  // namespace

CK_RV Pkcs11Session::PinRefusal(const TerminalException& e) {
    if (e.IsCardAnswer(Terminal::StatusWords::WrongLength)) return CKR_PIN_LEN_RANGE;
    if (!IsPinRefusal(e)) return CKR_DEVICE_ERROR;
    wrongPin_ = true;
    if (e.IsCardAnswer(Terminal::StatusWords::AuthenticationBlocked)) return CKR_PIN_LOCKED;
    return RemainingTries(e) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

CK_RV Pkcs11Session::PresentPin(const std::string& pin, const std::function<void()>& accepted) {
    try {
        Terminal::TransactionScope transaction(card_);
        Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
        const auto cardPin = CardPin(card_, slotState_->applicationId);
        if (!PinLengthFits(*cardPin, pin.size())) return CKR_PIN_LEN_RANGE;
        cardPin->Verify(pin);
        accepted();
        wrongPin_ = false;
        return CKR_OK;
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::ConnectionReset)) throw;
        // A card taken out at any step of the log-in is a removed device, as at a signature.
        if (CardLeft(e)) return CKR_DEVICE_REMOVED;
        return PinRefusal(e);
    } catch (const std::exception&) {
        return CKR_DEVICE_ERROR;
    }
}

CK_RV Pkcs11Session::Login(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_USER_TYPE userType) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    const SecretText pinText = PinText(pin, pinLength);
    if (userType == CKU_CONTEXT_SPECIFIC) return LoginForOperation(pinText.Get());
    SlotLoginState& slot = *slotState_;
    if (slot.userType == static_cast<std::int32_t>(userType)) return CKR_USER_ALREADY_LOGGED_IN;
    if (slot.userType != -1) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    slot.cachedPin.Clear();
    return PresentPin(pinText.Get(), [&] {
        slot.userType = CKU_USER;
        slot.cachedPin.Set(pinText.Get());
    });
}

CK_RV Pkcs11Session::LoginForOperation(const std::string& pin) {
    // The operation just initialised whose key needs a log-in for each use; else any initialised one.
    Pkcs11Operation* operation = nullptr;
    for (Pkcs11Operation* candidate : {&sign_, &decrypt_}) {
        if (candidate->state == Pkcs11Operation::None || !candidate->key) continue;
        if (operation == nullptr || candidate->key->IsAlwaysAuthenticate()) operation = candidate;
        if (candidate->key->IsAlwaysAuthenticate()) break;
    }
    if (operation == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    operation->contextPin.Clear();
    return PresentPin(pin, [&] { operation->contextPin.Set(pin); });
}

CK_RV Pkcs11Session::Logout() {
    if (slotState_->userType == -1) return CKR_USER_NOT_LOGGED_IN;
    slotState_->LogOut();
    wrongPin_ = false;
    return CKR_OK;
}

CK_RV Pkcs11Session::SetPin(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
                            CK_ULONG newLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    const SecretText oldText = PinText(oldPin, oldLength);
    const SecretText newText = PinText(newPin, newLength);
    SlotLoginState& slot = *slotState_;
    Terminal::TransactionScope transaction(card_);
    Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
    const auto cardPin = CardPin(card_, slot.applicationId);
    if (!PinLengthFits(*cardPin, oldText.Get().size()) || !PinLengthFits(*cardPin, newText.Get().size()))
        return CKR_PIN_LEN_RANGE;
    try {
        slot.cachedPin.Clear();
        cardPin->Change(oldText.Get(), newText.Get());
        slot.cachedPin.Set(newText.Get());
        wrongPin_ = false;
        return CKR_OK;
    } catch (const TerminalException& e) {
        if (!IsPinRefusal(e)) return CKR_GENERAL_ERROR;
        wrongPin_ = true;
        return e.Is(TerminalError::PinVerificationFailed) ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
    }
}

}  // namespace Orv::Middleware::Pkcs11
