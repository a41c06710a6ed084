// The card work behind the PIN dialog and the card lock, apart from any widget: blocking the card's PINs,
// unlocking a locked card with a new authentication PIN, the PIN changes that activate a card, and the lock.
// Every function runs inside the caller's PC/SC transaction and secure channel unless it says otherwise; PIN
// values are only passed on to the card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Client {

// The PINs a card may hold, in the order the blocking visits them: signature, authentication, admin, PUK.
inline constexpr const char* SignaturePinId = "01";
inline constexpr const char* AuthenticationPinId = "02";
inline constexpr const char* AdminPinId = "03";
inline constexpr const char* PukId = "05";

// The A5/03 attribute byte of a PIN that the lock blocks.
inline constexpr std::uint8_t BlockablePinAttribute = 2;

// Stands in for a PIN the holder is not asked for during activation: a character the dialog never lets
// through, so nobody can type the value built from it.
inline constexpr char ActivationFillerCharacter = '#';

// For every PIN whose A5/03 byte is 2, presents a wrong value RemTries + 1 times (RemTries read once);
// failures of single presentations and PINs that cannot be read are passed over.
void BlockPins(Terminal::Card& card);

// The card lock: begins the transaction, opens the type-5 channel and then the type-4 one, blocks the PINs
// and checks that the applet reports "Locked" (5); ends the channel and the transaction on every way out.
// A status other than 5 raises TerminalException (-1, "Card state not valid"). afterLock runs once the lock
// has succeeded, still inside the transaction (the window's status refresh).
void LockCard(const std::shared_ptr<Terminal::Card>& card, const std::function<void()>& afterLock = {});

// What an unlock or activation that failed part way left behind.
enum class PartialChange {
    None,       // nothing changed, or the change was undone
    NotUndone,  // a change was made and could not be undone
};

// Unlock of a locked card inside a type-5 channel: status 3, the new authentication PIN written, status 3
// checked ("Card state not valid", -12, otherwise). On a failure after the status was set, the earlier status
// is written back; `left` tells whether that worked. The exception is raised again.
void UnlockLockedCard(Terminal::Card& card, const std::string& newPin, PartialChange& left);

// The same steps with the caller's own failure for a status that did not follow: `statusNotFollowed` throws
// it.
void WritePinAsPersonalized(Terminal::Card& card, const std::string& newPin, PartialChange& left,
                            const std::function<void()>& statusNotFollowed);

// The new values of an activation. An absent value stands for a PIN the holder was not asked for: it gets the
// filler. A failure to set the filler of PIN "01" or "05" is passed over; PIN "02" takes its new value, or
// its filler, as the proof of the initial PIN.
struct ActivationValues {
    ActivationValues() = default;
    ActivationValues(const ActivationValues&) = delete;
    ActivationValues& operator=(const ActivationValues&) = delete;
    ~ActivationValues();  // wipes the values

    std::string initialPin;
    std::optional<std::string> authenticationPin;
    std::optional<std::string> signaturePin;
    std::optional<std::string> puk;
};

// The PIN work of an activation inside a type-4 channel: PIN "02" changed from the initial to the new value
// (or the filler) and verified with it, PINs "01" and "05" set, applet status 4. On a failure after PIN "02"
// was changed, PIN "02" is changed back to the initial value so that the holder can start again; `left` tells
// whether that worked. The exception is raised again.
void ActivatePins(Terminal::Card& card, const ActivationValues& values, PartialChange& left);

// The tries left that a wrong-PIN failure (-6) carries, written as two hexadecimal digits; none when the
// detail holds no such number.
std::optional<int> TriesLeft(const std::string& detail);

}  // namespace Orv::Middleware::Client
