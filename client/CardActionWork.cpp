/*
 * Carries out certificate renewal, card locking and PIN replacement on an open card, and supplies
 * the PIN values for it. A renewal passes through two functions: CheckRenewal turns the service's
 * entries into checked items without touching the card, then RenewCertificates reads all slots,
 * loads all keys and only then writes slot by slot, undoing the certificate of a slot that fails.
 * Bad input ends as a Refused failure, trouble on the card as a Failed one. DriveIntoLock and
 * GiveNewPin rely on PinOperations for the PIN commands and judge the outcome by the applet
 * status.
 */
#include "client/CardActionWork.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "client/PinOperations.h"
#include "terminal/Encoding.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"
#include "terminal/card/RsaKeyImport.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Client {

using Terminal::AppletStatus;
using Terminal::ByteVector;
using Terminal::CacheFlags;
using Terminal::Card;
using Terminal::FileCertificate;
using Terminal::Pin;
using Terminal::PrivateKey;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr CacheFlags CacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

const char* const InvalidValue = "Invalid certificate or private key value.";
const char* const RenewFailed = "Unexpected error on renew of certificates.";
const char* const InvalidStatus = "Card unlock failed. Invalid status detected.";

// Marked noreturn so that a branch ending in it needs no return value and the code after it can
// rely on the check having passed.
[[noreturn]] void Refuse(const char* message) {
    throw CardActionFailure(ActionResult::Refused, TerminalError::InvalidArgument, message);
}

std::uint8_t StatusOf(Card& card) { return card.GetObject<AppletStatus>("", CacheThenCard)->GetStatus(); }

// Whether the DER key is an RSA private key that belongs to the DER certificate's public key.
bool KeyBelongsToCertificate(const ByteVector& certificate, const ByteVector& key) {
    const unsigned char* in = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &in, static_cast<long>(certificate.size())), X509_free);
    // d2i_X509 moves `in` past what it parsed, so a certificate followed by extra bytes is
    // rejected here as well as one that does not parse.
    if (!x509 || in != certificate.data() + certificate.size()) return false;
    in = key.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(key.size())), EVP_PKEY_free);
    // The type is tested because d2i_AutoPrivateKey also accepts other kinds, such as EC keys,
    // which the RSA import in RenewCertificates has no use for.
    if (!privateKey || EVP_PKEY_get_base_id(privateKey.get()) != EVP_PKEY_RSA) return false;
    const EVP_PKEY* publicKey = X509_get0_pubkey(x509.get());
    // The public key is borrowed from the certificate and must not be freed. EVP_PKEY_eq can also
    // return 0 or a negative value for keys that differ or cannot be compared, so only 1 counts as
    // a match.
    return publicKey != nullptr && EVP_PKEY_eq(publicKey, privateKey.get()) == 1;
}

// Drops the key components a key object holds once they were written or given up.
void ForgetComponents(PrivateKey& key) {
    // Key objects are held through shared pointers, so dropping a slot need not end their life;
    // the components are therefore emptied explicitly.
    key.SetP({});
    key.SetQ({});
    key.SetQInv({});
    key.SetDp({});
    key.SetDq({});
}

// Writes the certificate file with `certificate`; on failure the cached file keeps `fallback`.
void WriteCertificate(Card& card, const std::shared_ptr<FileCertificate>& file, const ByteVector& certificate,
                      const ByteVector& fallback) {
    file->SetCertificate(certificate);
    file->UpdateContent();
    try {
        card.UpdateObject<FileCertificate>(file);
    } catch (...) {
        // This puts back only the object in memory. What the card itself holds after a failed
        // write is left to the caller, which is why the exception is passed on.
        file->SetCertificate(fallback);
        file->UpdateContent();
        throw;
    }
}

}  // namespace

// Items come back in the order of the entries, and the first bad entry refuses the whole renewal.
// For example, types 1, 2, 1 give C000C001 with key 01 and C000C002 with key 02, then the third
// entry is refused because its file is already taken.
std::vector<RenewalItem> CheckRenewal(const std::vector<EIDWebService::certificate>& certificates) {
    if (certificates.empty()) Refuse("Empty certificates not allowed.");
    std::vector<RenewalItem> items;
    for (const EIDWebService::certificate& entry : certificates) {
        RenewalItem item;
        if (entry.type == 1) {
            item.certificateFile = "C000C001";
            item.privateKeyId = "01";
        } else if (entry.type == 2) {
            item.certificateFile = "C000C002";
            item.privateKeyId = "02";
        } else {
            Refuse("Certificate type not supported.");
        }
        try {
            item.certificate = Terminal::StringToBytes(entry.value, Terminal::Encoding::Hex);
            // Copies of an item share this one key buffer instead of duplicating the key bytes.
            item.privateKey = std::make_shared<Terminal::SecretBytes>(
                Terminal::StringToBytes(entry.privateKey, Terminal::Encoding::Hex));
        } catch (...) {
            Refuse(InvalidValue);
        }
        if (item.certificate.empty() || !KeyBelongsToCertificate(item.certificate, item.privateKey->Get()))
            Refuse(InvalidValue);
        // One slot written twice would leave the first pair's key under the second pair's certificate.
        if (std::any_of(items.begin(), items.end(), [&](const RenewalItem& other) {
                return other.certificateFile == item.certificateFile;
            }))
            Refuse(InvalidValue);
        items.push_back(std::move(item));
    }
    return items;
}

void RenewCertificates(Card& card, const std::vector<RenewalItem>& items, RenewalDamage& damage) {
    // Cleared first, so that entries from an earlier run are not taken for damage of this one.
    damage = {};
    struct Slot {
        // Points into the caller's `items`, which has to stay unchanged until the function
        // returns.
        const RenewalItem* item;
        std::shared_ptr<FileCertificate> file;
        std::shared_ptr<PrivateKey> key;
    };
    std::vector<Slot> renewals;
    const auto forgetAll = [&renewals] {
        for (const Slot& slot : renewals)
            if (slot.key) ForgetComponents(*slot.key);
    };
    // Everything is read and every key loaded before the first write.
    for (const RenewalItem& item : items) {
        Slot slot{&item, nullptr, nullptr};
        // An object that cannot be read is a card failure, hence Failed, while a key that does not
        // fit its slot is bad data, hence Refused. At this stage the card is still unchanged in
        // both cases.
        try {
            slot.file = card.GetObject<FileCertificate>(item.certificateFile, CacheThenCard);
            slot.key = card.GetObject<PrivateKey>(item.privateKeyId, CacheThenCard);
        } catch (...) {
            forgetAll();
            throw CardActionFailure(ActionResult::Failed, TerminalError::InternalError, RenewFailed);
        }
        // Added before the import, so that forgetAll also empties a key object that an import
        // filled partly before it threw.
        renewals.push_back(slot);
        try {
            Terminal::ImportRsaPrivateKey(item.privateKey->Get(), {}, *slot.key, 0);
        } catch (...) {
            // A key the slot cannot take (another size, say): unusable data, nothing written.
            forgetAll();
            Refuse(InvalidValue);
        }
    }

    for (const Slot& slot : renewals) {
        // A copy, because WriteCertificate overwrites the certificate inside the same file object.
        const ByteVector earlier = slot.file->GetCertificate();
        try {
            // Certificate first, then key: the earlier certificate can be read and written back if
            // the key fails. Success goes on to the next slot through `continue`; an exception
            // falls through the empty handler to the rollback below.
            WriteCertificate(card, slot.file, slot.item->certificate, earlier);
            card.UpdateObject<PrivateKey>(slot.key);
            ForgetComponents(*slot.key);
            continue;
        } catch (...) {
        }
        // The slot must not keep the new certificate without its key: the earlier one goes back. A failed
        // certificate write may have left part of the new one on the card, so it is written back then too.
        try {
            WriteCertificate(card, slot.file, earlier, earlier);
        } catch (...) {
            damage.mismatchedFiles.push_back(slot.item->certificateFile);
        }
        // Empties the keys of the slots not reached yet too. The run stops at the first failing
        // slot, even when its earlier certificate was put back.
        forgetAll();
        throw CardActionFailure(ActionResult::Failed, TerminalError::InternalError, RenewFailed);
    }
}

void DriveIntoLock(Card& card, bool alreadyLocked) {
    // A card already locked is left alone entirely: no channel change, no PIN attempts and no
    // status check.
    if (alreadyLocked) return;
    card.SetSecureChannel(Terminal::SecureChannelType::BuiltInKeys);
    BlockPins(card);
    if (StatusOf(card) != Terminal::AppletLocked)
        throw CardActionFailure(ActionResult::Failed, TerminalError::InternalError, InvalidStatus);
}

void GiveNewPin(Card& card, const std::string& newPin, bool& statusRestored) {
    PartialChange left = PartialChange::None;
    try {
        WritePinAsPersonalized(card, newPin, left, [] {
            throw CardActionFailure(ActionResult::Failed, TerminalError::InvalidState, InvalidStatus);
        });
    } catch (...) {
        // WritePinAsPersonalized reports through `left` how far it got. Only NotUndone means that
        // a changed status stayed on the card, so a failure before any change also counts as
        // restored.
        statusRestored = left != PartialChange::NotUndone;
        throw;
    }
    statusRestored = true;
}

std::string DigitsFromRandom(const std::function<ByteVector(int size)>& random, int length) {
    // A negative length would turn into a huge size in the reserve below, and zero would return an
    // empty PIN.
    if (length <= 0) throw TerminalException(TerminalError::InternalError, "The PIN has no length.");
    std::string digits;
    // With the space reserved up front the string does not reallocate while it grows, so no
    // released buffer keeps some of the digits.
    digits.reserve(static_cast<std::size_t>(length));
    // Bytes from 250 up would make the digits 0-5 likelier than the others; they are asked for again.
    for (int round = 0; round < 8 && static_cast<int>(digits.size()) < length; ++round) {
        // Each round asks just for the digits still missing. For six digits, if the first six
        // bytes include 137 and 253, then 137 gives '7', 253 is dropped, and the second round asks
        // for one byte. The 250 accepted values give each digit exactly 25 times.
        Terminal::SecretBytes bytes(random(length - static_cast<int>(digits.size())));
        for (std::uint8_t byte : bytes.Get()) {
            if (byte < 250 && static_cast<int>(digits.size()) < length)
                digits.push_back(static_cast<char>('0' + byte % 10));
        }
    }
    if (static_cast<int>(digits.size()) < length) {
        // Digits gathered so far are wiped before the throw, since the string's own destructor
        // would only release them.
        Terminal::WipeText(digits);
        throw TerminalException(TerminalError::InternalError, "Not enough random data for a new PIN.");
    }
    return digits;
}

std::string LoadNalUnlockPin() {
    const auto value = Terminal::LoadKeyFileValue(NalUnlockPinSection, NalUnlockPinKey);
    // Builds the exception for both a missing and a malformed entry; the message names section and
    // key but leaves out the value.
    const auto invalid = [] {
        // Appended piece by piece: g++ 12 misreads the bounds of a chain of temporaries here.
        std::string message(NalUnlockPinKey);
        message.append(" in section [").append(NalUnlockPinSection);
        message.append("] of the device key file must be six digits.");
        return TerminalException(TerminalError::InvalidConfiguration, message);
    };
    if (!value) throw invalid();
    std::string pin(value->Get().begin(), value->Get().end());
    // Exactly six digits are accepted, so "12345" or "12345 " is wiped and refused. The cast to
    // unsigned char is needed because isdigit is undefined for negative char values.
    if (pin.size() != 6 || !std::all_of(pin.begin(), pin.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        Terminal::WipeText(pin);
        throw invalid();
    }
    return pin;
}

}  // namespace Orv::Middleware::Client
