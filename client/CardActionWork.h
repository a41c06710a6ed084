// The card work of the card-management service's actions, apart from any widget and from the service: the
// checks of a renewal's certificates, writing them with their keys, driving a card into the locked state and
// giving it a new authentication PIN, and the new PIN values. Every function runs inside the caller's PC/SC
// transaction and secure channel; PIN and key values are only passed on to the card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EIDWebServiceH.h"
#include "terminal/ByteVector.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Client {

// The results a card action is confirmed with.
enum class ActionResult : std::uint8_t {
    Done = 0,     // carried out
    Failed = 1,   // failed while it was carried out on the card
    Refused = 3,  // unlisted type, missing or unusable data
};

// The action types the service hands out.
inline constexpr std::uint8_t NoAction = 0;
inline constexpr std::uint8_t UnlockAction = 1;
inline constexpr std::uint8_t RenewAction = 2;

// A failure that the service is told about with `result` before the run ends.
class CardActionFailure : public Terminal::TerminalException {
public:
    CardActionFailure(ActionResult result_, Terminal::TerminalError code, std::string message)
        : TerminalException(code, std::move(message)), result(result_) {}
    ActionResult result;
};

// One certificate of a renewal, checked: its slot's certificate file and private key, the certificate and
// the key (DER).
struct RenewalItem {
    std::string certificateFile;
    std::string privateKeyId;
    Terminal::ByteVector certificate;
    std::shared_ptr<Terminal::SecretBytes> privateKey;
};

// Checks every certificate of a renewal before the card is touched: a known slot, hexadecimal values, a DER
// certificate and an RSA key that belongs to it, no slot twice. Refusals are CardActionFailure (Refused):
// -4 "Empty certificates not allowed.", "Certificate type not supported.", "Invalid certificate or private
// key value.".
std::vector<RenewalItem> CheckRenewal(const std::vector<EIDWebService::certificate>& certificates);

// What a failed renewal left on the card: the certificate files whose certificate may no longer belong to
// the key beside it (both the new certificate and the earlier one could not be written back).
struct RenewalDamage {
    std::vector<std::string> mismatchedFiles;
};

// Writes the certificates and keys, slot after slot: the certificate file, then the key. When a slot's key
// (or its certificate) cannot be written, its earlier certificate is written back, so that every slot keeps a
// certificate and key of one pair; slots renewed before stay renewed. The keys are loaded into the card's key
// objects before anything is written. Failures are CardActionFailure (Failed, -1 "Unexpected error on renew
// of certificates."); `damage` tells what could not be put right.
void RenewCertificates(Terminal::Card& card, const std::vector<RenewalItem>& items, RenewalDamage& damage);

// Unless the card is already locked: for every PIN whose A5/03 byte is 2, presents wrong values until it is
// blocked. Then the applet must report "Locked" (5): CardActionFailure (Failed, -1 "Card unlock failed.
// Invalid status detected.") otherwise.
void DriveIntoLock(Terminal::Card& card, bool alreadyLocked);

// Writes status 3 and the new authentication PIN "02", then checks status 3 (CardActionFailure (Failed, -3
// "Card unlock failed. Invalid status detected.") otherwise). On any failure after the status was written,
// the earlier status is written back; `statusRestored` tells whether that worked. Other failures pass on.
void GiveNewPin(Terminal::Card& card, const std::string& newPin, bool& statusRestored);

// A PIN of `length` decimal digits from the service's random bytes (a byte below 250 gives one digit, the
// others are dropped), so that the holder can type it in the PIN dialog. `random(n)` returns n bytes.
// Throws -1 when the service's bytes do not yield enough digits in a few rounds.
std::string DigitsFromRandom(const std::function<Terminal::ByteVector(int size)>& random, int length);

// The unlock PIN of the Nal corporate cards: `UnlockPin` in section [NalCorporateCard] of the protected key
// file, six decimal digits. Missing or malformed: TerminalException (-11) naming the entry, never the value.
inline constexpr char NalUnlockPinSection[] = "NalCorporateCard";
inline constexpr char NalUnlockPinKey[] = "UnlockPin";
std::string LoadNalUnlockPin();

}  // namespace Orv::Middleware::Client
