#include "client/PinOperations.h"

#include <cctype>

#include "terminal/Encoding.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Client {

using Terminal::AppletStatus;
using Terminal::CacheFlags;
using Terminal::Card;
using Terminal::Pin;
using Terminal::SecureChannelType;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr CacheFlags CacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

std::shared_ptr<AppletStatus> StatusOf(Card& card) { return card.GetObject<AppletStatus>("", CacheThenCard); }

// The value of a PIN the holder is not asked for: the filler character, as many as the PIN takes.
std::string Filler(const Pin& pin) {
    return std::string(static_cast<std::size_t>(pin.GetMaxLength().value_or(0)), ActivationFillerCharacter);
}

// Gives a PIN the holder's new value, or the filler when the holder was not asked for one.
void SetOrFill(Card& card, const char* id, const std::optional<std::string>& value) {
    if (value) {
        card.GetObject<Pin>(id, CacheThenCard)->Unblock(*value);
        return;
    }
    try {
        const std::shared_ptr<Pin> pin = card.GetObject<Pin>(id, CacheThenCard);
        pin->Unblock(Filler(*pin));
    } catch (...) {
        // A PIN the holder does not use: the activation goes on without it.
    }
}

}  // namespace

void BlockPins(Card& card) {
    for (const char* id : {SignaturePinId, AuthenticationPinId, AdminPinId, PukId}) {
        std::shared_ptr<Pin> pin;
        try {
            pin = card.GetObject<Pin>(id, CacheThenCard);
        } catch (...) {
            continue;
        }
        if (!pin || pin->GetA5Byte03() != BlockablePinAttribute) continue;
        // One presentation more than the counter needs: the last one meets a blocked PIN.
        const int presentations = pin->GetRemainingTries() + 1;
        for (int i = 0; i < presentations; ++i) {
            try {
                pin->Verify({});
            } catch (...) {
                // Wrong presentations are the point; any other failure must not stop the blocking.
            }
        }
    }
}

void LockCard(const std::shared_ptr<Card>& card, const std::function<void()>& afterLock) {
    Terminal::TransactionScope transaction(card);
    // The service's channel admits the lock; the PINs are presented under the device channel, which takes
    // its place inside the same transaction.
    Terminal::SecureChannelScope serviceChannel(card, SecureChannelType::ServiceKeys);
    Terminal::SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
    BlockPins(*card);
    if (StatusOf(*card)->GetStatus() != Terminal::AppletLocked)
        throw TerminalException(TerminalError::InternalError, "Card state not valid");
    if (afterLock) {
        try {
            afterLock();
        } catch (...) {
            // The card is locked whatever the refresh of the view met.
        }
    }
}

void UnlockLockedCard(Card& card, const std::string& newPin, PartialChange& left) {
    WritePinAsPersonalized(card, newPin, left, [] {
        throw TerminalException(TerminalError::InvalidOperation, "Card state not valid");
    });
}

void WritePinAsPersonalized(Card& card, const std::string& newPin, PartialChange& left,
                            const std::function<void()>& statusNotFollowed) {
    left = PartialChange::None;
    const std::shared_ptr<Pin> pin = card.GetObject<Pin>(AuthenticationPinId, CacheThenCard);
    const std::shared_ptr<AppletStatus> status = StatusOf(card);
    const std::uint8_t before = status->GetStatus();
    status->SetStatus(Terminal::AppletPersonalized);
    try {
        Terminal::SecretBytes value(Terminal::StringToBytes(newPin, Terminal::Encoding::Raw));
        pin->SetValue(value.Get());
        try {
            card.UpdateObject<Pin>(pin);
        } catch (...) {
            pin->SetValue({});
            throw;
        }
        // The cached object must not keep the value once it is on the card.
        pin->SetValue({});
        if (status->GetStatus() != Terminal::AppletPersonalized) statusNotFollowed();
    } catch (...) {
        if (before != Terminal::AppletPersonalized) {
            try {
                status->SetStatus(before);
            } catch (...) {
                left = PartialChange::NotUndone;
            }
        }
        throw;
    }
}

ActivationValues::~ActivationValues() {
    Terminal::WipeText(initialPin);
    if (authenticationPin) Terminal::WipeText(*authenticationPin);
    if (signaturePin) Terminal::WipeText(*signaturePin);
    if (puk) Terminal::WipeText(*puk);
}

void ActivatePins(Card& card, const ActivationValues& values, PartialChange& left) {
    left = PartialChange::None;
    const std::shared_ptr<Pin> pin = card.GetObject<Pin>(AuthenticationPinId, CacheThenCard);
    // A card that shows no authentication PIN still holds PIN "02" with the initial value: changing it to the
    // filler proves the initial PIN and leaves no value from the letter on the card.
    struct Wiped {
        std::string text;
        ~Wiped() { Terminal::WipeText(text); }
    } newValue{values.authenticationPin ? *values.authenticationPin : Filler(*pin)};
    pin->Change(values.initialPin, newValue.text);
    try {
        pin->Verify(newValue.text);
        SetOrFill(card, SignaturePinId, values.signaturePin);
        SetOrFill(card, PukId, values.puk);
        StatusOf(card)->SetStatus(Terminal::AppletActivated);
    } catch (...) {
        // Give the holder the initial PIN back, so that the activation can be started again.
        try {
            pin->Change(newValue.text, values.initialPin);
        } catch (...) {
            left = PartialChange::NotUndone;
        }
        throw;
    }
}

std::optional<int> TriesLeft(const std::string& detail) {
    if (detail.empty() || detail.size() > 2) return std::nullopt;
    int tries = 0;
    for (char c : detail) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        tries =
            tries * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return tries;
}

}  // namespace Orv::Middleware::Client
