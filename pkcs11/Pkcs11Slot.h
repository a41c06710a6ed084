// One of the module's five slots: bound to a PC/SC reader and an application id ("02" for the reader's first
// key set, "01" for a card's second one), it shows the card as a token and keeps the slot's sessions and
// login state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "pkcs11/Pkcs11Session.h"

namespace Orv::Middleware::Terminal {
class Pin;
}
namespace Orv::Middleware::Terminal::WinSCard {
class CardReader;
}

namespace Orv::Middleware::Pkcs11 {

// The mechanisms every token lists, in this order: each one an operation performs.
inline constexpr CK_MECHANISM_TYPE SlotMechanisms[] = {CKM_RSA_PKCS, CKM_MD5,    CKM_SHA_1,
                                                       CKM_SHA256,   CKM_SHA384, CKM_SHA512};

// The token label and serial-number suffix of a card type on a slot.
struct TokenNames {
    std::string label;
    std::string suffix;
};
TokenNames GetTokenNames(const std::string& cardTypeName, const std::string& applicationId);

// Copies the text into a blank-padded field of the given size, cut when longer.
void FillText(CK_UTF8CHAR* field, std::size_t size, const std::string& text);

class Pkcs11Slot {
public:
    explicit Pkcs11Slot(CK_SLOT_ID id);
    ~Pkcs11Slot();
    Pkcs11Slot(const Pkcs11Slot&) = delete;
    Pkcs11Slot& operator=(const Pkcs11Slot&) = delete;

    void Bind(std::shared_ptr<Terminal::WinSCard::CardReader> reader, const std::string& applicationId);
    // Leaves the sessions alone: callers close them first.
    void Unbind();
    std::shared_ptr<Terminal::WinSCard::CardReader> GetReader() const;
    std::string GetApplicationId() const { return state_->applicationId; }
    CK_SLOT_ID GetId() const { return id_; }
    bool IsBound() const { return GetReader() != nullptr; }

    // With refresh false the reader is not asked: the presence it saw last is reported. That needs no module
    // lock and no PC/SC call.
    CK_RV GetSlotInfo(CK_SLOT_INFO_PTR info, bool refresh = true) const;
    CK_RV GetTokenInfo(CK_TOKEN_INFO_PTR info) const;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) const;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const;

    CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE_PTR handle, std::shared_ptr<Pkcs11Session>& session);
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    CK_RV CloseAllSessions();
    const std::vector<std::shared_ptr<Pkcs11Session>>& GetSessions() const { return sessions_; }

    void SetCachedPin(const std::string& pin) { state_->cachedPin.Set(pin); }
    SecretText GetCachedPin() const { return state_->cachedPin.Get(); }
    std::int32_t GetUserType() const { return state_->userType; }
    SlotLoginState& LoginState() { return *state_; }

private:
    // CKR_OK with the card when a supported card is present, else the answer.
    CK_RV GetToken(const std::shared_ptr<Terminal::WinSCard::CardReader>& reader,
                   std::shared_ptr<Terminal::Card>& card) const;

    // Whether the card holds the private key of this key id; a key found missing is not asked for again
    // during the card-object cache period.
    bool HasPrivateKey(const std::shared_ptr<Terminal::Card>& card, const std::string& keyId);

    // Guards the reader binding alone, which slot information reads without the module lock.
    mutable std::mutex bindingLock_;
    std::shared_ptr<Terminal::WinSCard::CardReader> reader_;
    CK_SLOT_ID id_;
    // Key ids of private keys found missing on this card, with the time they were found so.
    std::weak_ptr<Terminal::Card> missingKeysCard_;
    std::map<std::string, std::chrono::steady_clock::time_point> missingKeys_;
    // The applet status last read for the token, with the PIN object read in the same transaction.
    struct TokenReading {
        std::weak_ptr<Terminal::Pin> pin;
        std::uint8_t appletStatus = 0;
    };
    mutable TokenReading tokenReading_;
    std::shared_ptr<SlotLoginState> state_;
    std::vector<std::shared_ptr<Pkcs11Session>> sessions_;
};

}  // namespace Orv::Middleware::Pkcs11
