// Log-in, log-out and PIN change: the PIN is verified on the card, then kept encrypted in the slot. Plain PIN
// copies live only in wiped buffers.
#include <cstdlib>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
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

}  // namespace

CK_RV Pkcs11Session::Login(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_USER_TYPE userType) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    const SecretText pinText = PinText(pin, pinLength);
    SlotLoginState& slot = *slotState_;
    // A context-specific log-in of the logged-in user (the PKCS#11 pattern for a key that wants its PIN for
    // every use, which standard clients such as OpenSSL's pkcs11 engine follow) verifies the PIN again.
    const bool reauthenticate = userType == CKU_CONTEXT_SPECIFIC && slot.userType == CKU_USER;
    if (!reauthenticate) {
        if (slot.userType == static_cast<std::int32_t>(userType)) return CKR_USER_ALREADY_LOGGED_IN;
        if (slot.userType != -1) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    }
    try {
        Terminal::TransactionScope transaction(card_);
        Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
        const auto cardPin = card_->GetObject<Terminal::Pin>(slot.applicationId, CacheOrCard);
        if (!cardPin) throw TerminalException(TerminalError::InvalidState, "PIN object not available.");
        if (!reauthenticate) slot.cachedPin.Clear();
        cardPin->Verify(pinText.Get());
        slot.userType = CKU_USER;
        slot.cachedPin.Set(pinText.Get());
        wrongPin_ = false;
        return CKR_OK;
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::ConnectionReset)) throw;
        if (e.Is(TerminalError::PinVerificationFailed)) {
            wrongPin_ = true;
            return RemainingTries(e) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        return CKR_DEVICE_ERROR;
    } catch (const std::exception&) {
        return CKR_DEVICE_ERROR;
    }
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
    const auto cardPin = card_->GetObject<Terminal::Pin>(slot.applicationId, CacheOrCard);
    if (!cardPin) throw TerminalException(TerminalError::InvalidState, "PIN object not available.");
    try {
        slot.cachedPin.Clear();
        cardPin->Change(oldText.Get(), newText.Get());
        slot.cachedPin.Set(newText.Get());
        wrongPin_ = false;
        return CKR_OK;
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::PinVerificationFailed)) {
            wrongPin_ = true;
            return CKR_PIN_INCORRECT;
        }
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace Orv::Middleware::Pkcs11
