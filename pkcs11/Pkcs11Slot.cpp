// Slot and token information, the mechanism list, and opening and closing the slot's sessions.
#include "pkcs11/Pkcs11Slot.h"

#include <algorithm>
#include <cstring>

#include "pkcs11/Module.h"
#include "terminal/Certificate.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::CacheFlags;
using Terminal::LogLevel;
using Terminal::SecureChannelScope;
using Terminal::SecureChannelType;
using Terminal::TransactionScope;

namespace {

// Presents a card in a bound reader as a PKCS#11 token and builds the objects that each of its
// sessions works with. Token, mechanism and session calls copy the reader binding through
// GetReader and pass it to GetToken, which yields the card or the error code to return.
// OpenSession then reads the certificates inside one card transaction and turns them into
// certificate, public key and private key objects. Sessions share one login state with the slot,
// so closing the last session or unbinding logs all of them out. The slot must be bound before
// token calls succeed, and its sessions should be closed before Unbind.
constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

// Card types whose two key sets appear on two separate slots. OpenSession filters the certificates
// by application id for these types only; other cards show all their keys on one slot.
bool IsTwoKeySetCard(const std::string& typeName) {
    return typeName == "OrvEidCard" || typeName == "PevCorporateCard" || typeName == "TovCorporateCard";
}

// The same key id "01" is labelled by card type: "Identification" on a two-key-set card,
// "Authentication" elsewhere. An id outside "01" to "03" gives an empty prefix, so the object
// label is then just the part OpenSession appends, such as " Certificate".
std::string LabelPrefix(const std::string& keyId, const std::string& typeName) {
    if (keyId == "01") return IsTwoKeySetCard(typeName) ? "Identification" : "Authentication";
    if (keyId == "02") return "Signature";
    if (keyId == "03") return "Additonal";
    return "";
}

}  // namespace

// Application id and suffix run opposite ways: "01" selects the second key set and gives "/02",
// while any other id, including an empty one, gives "/01" on the two-key-set cards. The suffix
// keeps the serial numbers of two slots apart when both show the same card.
TokenNames GetTokenNames(const std::string& typeName, const std::string& applicationId) {
    const bool second = applicationId == "01";
    if (typeName == "OrvEidCard")
        return second ? TokenNames{"ORV eID Card (Signature)", "/02"}
                      : TokenNames{"ORV eID Card (Identification)", "/01"};
    if (typeName == "PevCorporateCard")
        return second ? TokenNames{"PEV Corporate Card (Sign)", "/02"}
                      : TokenNames{"PEV Corporate Card (Iden)", "/01"};
    if (typeName == "TovCorporateCard")
        return second ? TokenNames{"TOV Corporate Card (Sign)", "/02"}
                      : TokenNames{"TOV Corporate Card (Iden)", "/01"};
    if (typeName == "NalCorporateCard") return {"NAL Corporate Card", "/01"};
    if (typeName == "OrvEidHealthCard") return {"ORV eID Health Card", "/01"};
    if (typeName == "OrvEidBaseCard") return {"ORV eID Base Card", "/01"};
    return {"Unknown card", ""};
}

// The whole field is blanked first, then the text is laid over its start. No terminating zero is
// written, because PKCS#11 text fields have a fixed width: "ORV" in a 32-byte field becomes 3
// letters and 29 blanks.
void FillText(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

Pkcs11Slot::Pkcs11Slot(CK_SLOT_ID id) : id_(id), state_(std::make_shared<SlotLoginState>()) {}

// The login state is shared with the sessions, and a session held elsewhere can outlive the slot.
// The cached PIN is therefore cleared explicitly rather than left to the state's own destruction.
Pkcs11Slot::~Pkcs11Slot() {
    sessions_.clear();
    state_->cachedPin.Clear();
    state_->applicationId.clear();
    reader_.reset();
}

// Returns a copy of the pointer, so the caller's reader stays alive even if Unbind runs meanwhile,
// and the lock is not held during the slower reader calls that follow.
std::shared_ptr<Terminal::WinSCard::CardReader> Pkcs11Slot::GetReader() const {
    std::lock_guard guard(bindingLock_);
    return reader_;
}

void Pkcs11Slot::Bind(std::shared_ptr<Terminal::WinSCard::CardReader> reader,
                      const std::string& applicationId) {
    {
        std::lock_guard guard(bindingLock_);
        // After the swap the parameter holds the previous reader, which is released only after the
        // lock is gone. A reader's destructor therefore does not run under bindingLock_.
        reader_.swap(reader);
    }
    state_->applicationId = applicationId;
}

// The old reader is moved into a local and let go at the end of the method, after the lock is
// released and the login state is reset.
void Pkcs11Slot::Unbind() {
    std::shared_ptr<Terminal::WinSCard::CardReader> reader;
    {
        std::lock_guard guard(bindingLock_);
        reader_.swap(reader);
    }
    state_->applicationId.clear();
    state_->LogOut();
}

CK_RV Pkcs11Slot::GetToken(const std::shared_ptr<Terminal::WinSCard::CardReader>& reader,
                           std::shared_ptr<Terminal::Card>& card) const {
    // Presence is checked before the card is fetched, which separates an empty reader from a card
    // whose type is unknown. Callers must use the card only on CKR_OK, since it may already be set
    // when CKR_TOKEN_NOT_RECOGNIZED is returned.
    if (!reader || !reader->IsCardPresent()) return CKR_TOKEN_NOT_PRESENT;
    card = reader->GetCard();
    if (!card || card->GetTypeName().empty()) return CKR_TOKEN_NOT_RECOGNIZED;
    return CKR_OK;
}

CK_RV Pkcs11Slot::GetSlotInfo(CK_SLOT_INFO_PTR info, bool refresh) const {
    const auto reader = GetReader();
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = {0, 0};
    info->firmwareVersion = {0, 0};
    FillText(info->manufacturerID, sizeof(info->manufacturerID), "Unknown");
    std::string description;
    if (reader) {
        if (refresh ? reader->IsCardPresent() : reader->WasCardPresent()) info->flags |= CKF_TOKEN_PRESENT;
        description = reader->GetName();
    } else {
        // An unbound slot still answers CKR_OK, with a name made from its id and without
        // CKF_TOKEN_PRESENT.
        description = "Virtual Slot " + std::to_string(id_);
    }
    FillText(info->slotDescription, sizeof(info->slotDescription), description);
    return CKR_OK;
}

CK_RV Pkcs11Slot::GetTokenInfo(CK_TOKEN_INFO_PTR info) const {
    const auto reader = GetReader();
    const auto state = state_;
    std::shared_ptr<Terminal::Card> card;
    if (const CK_RV rv = GetToken(reader, card); rv != CKR_OK) return rv;

    FillText(info->manufacturerID, sizeof(info->manufacturerID), "ORV");
    FillText(info->model, sizeof(info->model), "eID Card");
    const TokenNames names = GetTokenNames(card->GetTypeName(), state->applicationId);
    std::string serial = card->GetSerialNumber() + names.suffix;
    // The front is cut, not the end, so that the suffix survives. The field has 16 bytes: a
    // 16-character serial plus "/02" makes 19, and the first 3 characters are dropped.
    if (serial.size() > sizeof(info->serialNumber))
        serial = serial.substr(serial.size() - sizeof(info->serialNumber));
    FillText(info->serialNumber, sizeof(info->serialNumber), serial);
    FillText(info->label, sizeof(info->label), names.label);
    // A recognised card was initialised when it was personalised; PKCS#11 clients refuse to sign on a token
    // that does not say so.
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED;
    // The applet status is kept with the PIN object it was read with, for as long as the card-object cache
    // hands out that same object (its tries left are the card's answers, its entry lives five minutes): then
    // the token is told without the card. A transaction would wait for as long as another program holds one
    // on the card, which a personalisation does for minutes while browsers poll their tokens. The first look
    // at an insertion, and the first after the PIN object's entry expired, read both from the card.
    std::shared_ptr<Terminal::Pin> pin =
        card->GetObject<Terminal::Pin>(state->applicationId, CacheFlags::FromCache);
    std::uint8_t status = 0;
    // The test for a non-null PIN matters: an expired or unset weak pointer locks to null and
    // would otherwise equal a cache miss, giving out a stale status.
    if (pin && tokenReading_.pin.lock() == pin) {
        status = tokenReading_.appletStatus;
    } else {
        // The channel is declared after the transaction and so ends before it, keeping both reads
        // and the channel's closing within the same exclusive hold on the card.
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        const auto applet = card->GetObject<Terminal::AppletStatus>("", CacheOrCard);
        status = applet ? applet->GetStatus() : 0;
        pin = card->GetObject<Terminal::Pin>(state->applicationId, CacheOrCard);
        tokenReading_ = {pin, status};
    }
    // Exactly one of these three flags comes from the applet status. A missing status object
    // counts as 0.
    if (status == Terminal::AppletLocked)
        flags |= CKF_USER_PIN_LOCKED;
    else if (status == Terminal::AppletPersonalized)
        flags |= CKF_USER_PIN_TO_BE_CHANGED;
    else
        flags |= CKF_USER_PIN_INITIALIZED;
    if (pin) {
        // The PIN's tries left: some spent, one left, none left.
        const std::uint8_t tries = pin->GetRemainingTries();
        if (tries == 0) {
            flags |= CKF_USER_PIN_LOCKED;
        } else {
            // With 3 tries allowed, 3 left sets neither flag, 2 left sets COUNT_LOW, and 1 left
            // sets both COUNT_LOW and FINAL_TRY. None left takes the branch above and sets only
            // LOCKED.
            if (tries < pin->GetMaxTries()) flags |= CKF_USER_PIN_COUNT_LOW;
            if (tries == 1) flags |= CKF_USER_PIN_FINAL_TRY;
        }
    }
    // Zero is the PKCS#11 value for effectively no limit, not for "no sessions allowed".
    info->ulMaxSessionCount = 0;
    info->ulMaxRwSessionCount = 0;
    info->ulSessionCount = sessions_.size();
    info->ulRwSessionCount =
        static_cast<CK_ULONG>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
            return (s->GetFlags() & CKF_RW_SESSION) != 0;
        }));
    // A session's own mark can raise the flag even when no PIN object was found or its counter is
    // still full.
    if (std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->HasWrongPinMark(); }))
        flags |= CKF_USER_PIN_COUNT_LOW;
    // The lengths are optional; 0 is reported when the PIN object or the length is absent.
    info->ulMaxPinLen = pin && pin->GetMaxLength() ? *pin->GetMaxLength() : 0;
    info->ulMinPinLen = pin && pin->GetMinLength() ? *pin->GetMinLength() : 0;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    // The time field carries meaning only with CKF_CLOCK_ON_TOKEN, which is not among the flags
    // set here.
    std::memset(info->utcTime, 0, sizeof(info->utcTime));
    info->flags = flags;
    return CKR_OK;
}

CK_RV Pkcs11Slot::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) const {
    const auto reader = GetReader();
    if (!reader || !reader->IsCardPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Terminal::Card> card;
    if (const CK_RV rv = GetToken(reader, card); rv != CKR_OK) return rv;
    const CK_ULONG total = std::size(SlotMechanisms);
    // A null list is the usual first call of two: it asks for the count, so that the caller can
    // allocate room for the second.
    if (list == nullptr) {
        *count = total;
        return CKR_OK;
    }
    // The caller's capacity is read before count is overwritten with the total. With room for 4 of
    // the 6 mechanisms, 4 are written, count becomes 6 and CKR_BUFFER_TOO_SMALL is returned.
    const CK_ULONG room = *count;
    for (CK_ULONG i = 0; i < total && i < room; ++i) list[i] = SlotMechanisms[i];
    *count = total;
    return room < total ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// The answers are constants, yet a recognised card is required first. The structure is left
// untouched on any error.
CK_RV Pkcs11Slot::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const {
    const auto reader = GetReader();
    std::shared_ptr<Terminal::Card> card;
    if (const CK_RV rv = GetToken(reader, card); rv != CKR_OK) return rv;
    switch (type) {
        case CKM_RSA_PKCS:
            // Signing and decryption on the card; verification and encryption in software.
            *info = {1024, 2048, CKF_HW | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT};
            return CKR_OK;
        case CKM_MD5:
        case CKM_SHA_1:
        case CKM_SHA256:
        case CKM_SHA384:
        case CKM_SHA512:
            *info = {0, 0, CKF_DIGEST};
            return CKR_OK;
        default:
            return CKR_MECHANISM_INVALID;
    }
}

CK_RV Pkcs11Slot::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE_PTR handle,
                              std::shared_ptr<Pkcs11Session>& session) {
    ModuleLog(LogLevel::Debug, "C_OpenSession OpenSession");
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    // PKCS#11 keeps this flag for legacy reasons and requires it on every call. The next check
    // refuses any bit other than it and CKF_RW_SESSION.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if ((flags & ~static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION)) != 0) return CKR_ARGUMENTS_BAD;
    const auto reader = GetReader();
    std::shared_ptr<Terminal::Card> card;
    if (const CK_RV rv = GetToken(reader, card); rv != CKR_OK) return rv;

    std::vector<std::shared_ptr<Pkcs11Object>> objects;
    {
        // Held over the whole loop, so another program cannot come between reading the
        // certificates and looking up their private keys. An exception that leaves the block
        // releases both scopes, and no session has been added yet.
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        const auto set =
            card->GetObject<Terminal::SmartObjectCollection<Terminal::FileCertificate>>("", CacheOrCard);
        const std::string& typeName = card->GetTypeName();
        const std::string& applicationId = state_->applicationId;
        // A missing collection is treated as empty, so the session opens without objects instead
        // of failing.
        for (const auto& file :
             set ? set->GetItems() : std::vector<std::shared_ptr<Terminal::FileCertificate>>()) {
            if (!file || file->GetCertificate().empty() || file->GetSize() == 4) continue;
            const std::string& name = file->GetIdentifier();
            // The key id is the last two characters of the file's identifier: "AB01" gives "01". A
            // shorter identifier is used whole.
            const std::string keyId = name.size() >= 2 ? name.substr(name.size() - 2) : name;
            const std::string prefix = LabelPrefix(keyId, typeName);
            if (IsTwoKeySetCard(typeName)) {
                // The numbering crosses over here: application id "02" shows key "01", and
                // application id "01" shows key "02". Swapping them would put each key under the
                // other token's label.
                if (applicationId == "02" && keyId != "01") continue;
                if (applicationId == "01" && keyId != "02") continue;
            }
            const Terminal::Certificate certificate(file->GetCertificate());
            // Modulus bytes to bits: 256 bytes give 2048.
            const CK_ULONG keySize = certificate.GetModulus().size() * 8;
            const bool authentication = certificate.IsAuthenticationCertificate();
            const bool signature = certificate.IsSignatureCertificate();
            // Numbers follow the vector's size and so start at 1 without gaps. A first file takes
            // 1, 2 and 3; if its private key is left out, the next certificate gets 3.
            objects.push_back(Pkcs11Object::CreateCertificateObject(
                objects.size() + 1, keySize, prefix + " Certificate", keyId, certificate));
            objects.push_back(Pkcs11Object::CreateKeyObject(
                objects.size() + 1, certificate.GetPublicKeyBits(), true, false, authentication, signature,
                keySize, certificate.GetModulus(), certificate.GetPublicExponent(), prefix + " Public Key",
                keyId));
            try {
                // HasPrivateKey already turns a "not found" answer into false. This throw goes to
                // the catch-all below, which logs and keeps the certificate and public key already
                // added.
                if (!HasPrivateKey(card, keyId)) throw std::runtime_error("No private key.");
                const bool alwaysAuthenticate = Pkcs11Object::ComputeAlwaysAuthenticate(certificate);
                objects.push_back(Pkcs11Object::CreateKeyObject(
                    objects.size() + 1, {}, false, alwaysAuthenticate, authentication, signature, keySize,
                    certificate.GetModulus(), certificate.GetPublicExponent(), prefix + " Private Key",
                    keyId));
            } catch (const Terminal::TerminalException& e) {
                // Only a key that the card does not hold is left out: a passing card failure fails the
                // opening instead of hiding the key for the whole life of the session.
                if (!Terminal::IsNotOnCard(e)) throw;
                ModuleLog(LogLevel::Debug, "Unable to create private key " + keyId + ".");
            } catch (...) {
                ModuleLog(LogLevel::Debug, "Unable to create private key " + keyId + ".");
            }
        }
    }
    // The session is built and stored only once all card reading has succeeded, so a failed
    // opening leaves the session list and the caller's handle unchanged.
    session = std::make_shared<Pkcs11Session>(id_, flags, card, std::move(objects), state_);
    sessions_.push_back(session);
    *handle = session->GetHandle();
    ModuleLog(LogLevel::Debug, "Session " + std::to_string(session->GetHandle()) + " opened on slot " +
                                   std::to_string(id_) + ".");
    return CKR_OK;
}

bool Pkcs11Slot::HasPrivateKey(const std::shared_ptr<Terminal::Card>& card, const std::string& keyId) {
    // The card-object cache's period: a key written meanwhile is seen once it is over, as a certificate is.
    constexpr auto Period = std::chrono::minutes(5);
    // Key ids repeat from card to card, so what was remembered about another card object is
    // dropped before any lookup.
    if (missingKeysCard_.lock() != card) {
        missingKeysCard_ = card;
        missingKeys_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    // A key found missing at minute 0 is answered without the card at minute 4, but asked for
    // again from minute 5 on, since the comparison is strict.
    if (const auto found = missingKeys_.find(keyId);
        found != missingKeys_.end() && now - found->second < Period)
        return false;
    missingKeys_.erase(keyId);
    try {
        if (card->GetObject<Terminal::PrivateKey>(keyId, CacheOrCard)) return true;
    } catch (const Terminal::TerminalException& e) {
        // Only the card's "not found" answer means a missing key, plain or as the bare status word of a
        // protected command. Anything else (a reset connection, a passing card error) is passed on and
        // nothing is remembered: the call can run again.
        if (!Terminal::IsNotOnCard(e)) throw;
    }
    // Reached both when the lookup returned null and when the card answered "not found". The time
    // was taken before the card was asked, so the period also covers the lookup itself.
    missingKeys_[keyId] = now;
    return false;
}

CK_RV Pkcs11Slot::CloseSession(CK_SESSION_HANDLE handle) {
    const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                    [handle](const auto& s) { return s->GetHandle() == handle; });
    if (found == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    sessions_.erase(found);
    // PKCS#11 ties the login to open sessions: closing the last one logs the user out, while
    // closing one of several keeps the login for the rest.
    if (sessions_.empty()) state_->LogOut();
    return CKR_OK;
}

// Sessions are dropped one at a time in the order they were opened, before the logout. The logout
// runs even if none were open.
CK_RV Pkcs11Slot::CloseAllSessions() {
    while (!sessions_.empty()) sessions_.erase(sessions_.begin());
    state_->LogOut();
    return CKR_OK;
}

}  // namespace Orv::Middleware::Pkcs11
