// The card data session: everything the entry points learn from or do on the card goes through here, each
// card operation inside its own PC/SC transaction and, where it reads card objects, a type-4 secure channel.
#include "cardmodule/CardDataSession.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cardmodule/CallFrame.h"
#include "cardmodule/CertificateWatcher.h"
#include "terminal/Certificate.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/winscard/Card.h"

namespace Orv::Middleware::Mindel {

using Terminal::ByteVector;
using Terminal::CacheFlags;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

// Passed to every GetObject call in this file, so an object may come from the cache instead of a
// fresh read of the card.
constexpr CacheFlags kCacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

// Runs one card operation inside a transaction and a type-4 secure channel; both close on every way out, the
// channel first.
template <typename Operation>
auto WithSecureChannel(const std::shared_ptr<Terminal::Card>& card, Operation operation) {
    // Declared before the channel, because locals are destroyed in reverse order: the channel then
    // closes while the transaction still holds the card. If opening the channel throws, the
    // transaction still ends.
    Terminal::TransactionScope transaction(card);
    Terminal::SecureChannelScope channel(card, Terminal::SecureChannelType::BuiltInKeys);
    // The plain auto return type makes this a value, built before the two scopes close, so the
    // caller never receives a reference to something local to the operation.
    return operation();
}

// Sign and Decrypt call this inside their secure channel, so that finding the key and using it
// share one transaction. `id` is the session's two-character key number.
std::shared_ptr<Terminal::PrivateKey> PrivateKeyOf(Terminal::Card& card, const std::string& id) {
    auto key = card.GetObject<Terminal::PrivateKey>(id, kCacheOrCard);
    if (!key) throw TerminalException(TerminalError::InternalError, "Private key not found.", "");
    return key;
}

// "C000C002" gives "02"; text shorter than two characters comes back whole, which keeps substr
// from being asked for a position before the start.
std::string LastTwo(const std::string& text) { return text.size() < 2 ? text : text.substr(text.size() - 2); }

// The null test must come first, since the other two dereference the file. A size of exactly 4
// does not count as holding a certificate; 5 does, provided the certificate bytes are not empty.
bool HoldsCertificate(const std::shared_ptr<Terminal::FileCertificate>& file) {
    return file && !file->GetCertificate().empty() && file->GetSize() > 4;
}

// The answer to a PIN command that threw: a refused value, or a PIN whose tries are used up (6983). Every
// other failure is passed on.
CardDataSession::PinAnswer PinFailure(const TerminalException& e, const Terminal::Pin& pin,
                                      DWORD* attemptsRemaining) {
    // The blocked state is judged from the card's status word, because it may arrive under an
    // error kind other than PinVerificationFailed.
    const bool blocked =
        Terminal::JudgeCardFailure(e).IsCardAnswer(Terminal::StatusWords::AuthenticationBlocked);
    if (!e.Is(TerminalError::PinVerificationFailed) && !blocked) throw e;
    // The caller may pass null when it does not want the count. For a blocked PIN the count is set
    // to 0 without asking the Pin object.
    if (attemptsRemaining != nullptr) *attemptsRemaining = blocked ? 0 : pin.GetRemainingTries();
    Log().Write(Terminal::Error, "Wrong pin!.");
    return blocked ? CardDataSession::PinAnswer::Blocked : CardDataSession::PinAnswer::Wrong;
}

}  // namespace

// Collects three usages into one mask and ignores the others. A certificate for signature and
// non-repudiation gives 1 | 4 = 5; one with none of the three gives 0.
std::uint32_t GetKeyUsageBits(const Terminal::Certificate& certificate) {
    std::uint32_t bits = 0;
    if (certificate.HasKeyUsage(Terminal::Certificate::KeyUsageDigitalSignature))
        bits |= kUsageDigitalSignature;
    if (certificate.HasKeyUsage(Terminal::Certificate::KeyUsageKeyEncipherment))
        bits |= kUsageKeyEncipherment;
    if (certificate.HasKeyUsage(Terminal::Certificate::KeyUsageNonRepudiation)) bits |= kUsageNonRepudiation;
    return bits;
}

// Key exchange needs encipherment without digital signature, or the smart-card logon usage, which
// wins whatever the bits say. The mask 3 drops non-repudiation: bits 6 give 6 & 3 = 2 and so key
// exchange, while bits 3 stay 3 and give the signature algorithm.
ALG_ID GetKeyAlgId(const Terminal::Certificate& certificate) {
    const std::uint32_t bits = GetKeyUsageBits(certificate);
    if ((bits & 3) == kUsageKeyEncipherment ||
        certificate.HasExtendedKeyUsage(Terminal::Certificate::SmartCardLogonUsage))
        return kCalgRsaKeyx;
    return kCalgRsaSign;
}

std::uint32_t BytesToInt(const ByteVector& bytes) {
    // Five bytes would push the first one out of the 32-bit value, and an empty input would pass
    // for zero, so both are refused.
    if (bytes.empty() || bytes.size() > 4)
        throw TerminalException(TerminalError::InvalidArgument, "Input size different than expected.", "");
    std::uint32_t value = 0;
    // The shift binds tighter than the OR. For 01 02 the value goes from 0 to 1, then to 0x100 | 2
    // = 258.
    for (const auto byte : bytes) value = value << 8 | byte;
    return value;
}

void SSLSHA1MD5::AppendData(const ByteVector& data) { input_.insert(input_.end(), data.begin(), data.end()); }

// Both hashes are computed anew over the whole collected input, so the call changes nothing, can
// be repeated, and more data may be appended afterwards. The 16 MD5 bytes must come before the 20
// SHA-1 bytes, the order SSL 3.0 and early TLS use for RSA signatures.
ByteVector SSLSHA1MD5::GetDigest() const {
    Terminal::MD5 md5;
    Terminal::SHA1 sha1;
    md5.AppendData(input_);
    sha1.AppendData(input_);
    ByteVector digest = md5.GetDigest();
    const ByteVector second = sha1.GetDigest();
    digest.insert(digest.end(), second.begin(), second.end());
    return digest;
}

// Taken from a fresh SHA1 object, so the collected input plays no part in it.
ByteVector SSLSHA1MD5::GetDigestInfo() const { return Terminal::SHA1().GetDigestInfo(); }

// Keeps the pointer to the provider's record, not a copy, so the record must outlive the session.
// Construction already talks to the card, and any failure there leaves as an exception with no
// session made.
CardDataSession::CardDataSession(CARD_DATA* cardData, const std::string& id) : _id(id), _cardData(cardData) {
    auto connection = std::make_shared<Terminal::WinSCard::Card>(cardData->hSCardCtx, cardData->hScard);
    const std::string readerName = connection->GetReaderName();
    const std::string atr = connection->GetAtr();
    // Reader name and ATR are fetched beforehand because the connection is moved away in this call
    // and is empty afterwards.
    _card = Terminal::AtrRegistry::Instance().CreateCard(readerName, atr, std::move(connection), true);
    // On this card type every requested key other than "01" is turned into "03": a caller asking
    // for "02" works with "03". The test needs the type name, so it can run only once the card
    // object exists.
    if (_card->GetTypeName() == "OrvEidHealthCard" && _id != "01") _id = "03";
    // Card::GetSerialNumber reads the serial number inside its own transaction, without a secure channel.
    const std::string serialNumber = _card->GetSerialNumber();
    // Runs for every session, so the watcher is told of the same reader and serial number
    // repeatedly while a card stays in use.
    CertificateWatcher::Instance().RegisterCard(_card->GetReaderName(), serialNumber);
}

// _cardData is a raw pointer and is left alone; the record belongs to the provider.
CardDataSession::~CardDataSession() = default;

bool CardDataSession::IsAppletUsable() {
    // Just a starting value: the code after the try block is reached only when the read succeeded
    // and replaced it.
    std::uint8_t status = Terminal::AppletNotInstalled;
    try {
        status = WithSecureChannel(
            _card, [&] { return _card->GetObject<Terminal::AppletStatus>("", kCacheOrCard)->GetStatus(); });
    } catch (const TerminalException& e) {
        const Terminal::CardOutcome outcome = Terminal::JudgeCardFailure(e, *_card);
        // A card of no supported class has no applet of ours: a final answer, given without a command.
        if (outcome.IsNotSupported()) {
            Log().Write(Terminal::Debug, "The card is not supported; it has no applet to use.");
            return false;
        }
        // Only a status read from the card tells whether the applet is usable. A read that failed, whatever
        // the card or the connection said, tells nothing: it fails the call, so that its caller tries again
        // rather than take a working card for one that is not activated.
        // The call frame writes the failure itself.
        Log().Write(
            Terminal::Debug,
            outcome.IsCardGone()
                ? "The card left while its applet status was read."
                : "The applet status could not be read; the card is not taken for one not activated.");
        // A bare throw keeps the original exception object, so RunFrame logs the message of the
        // first failure.
        throw;
    }
    // A locked applet counts as usable here and as blocked in IsCardBlocked, so for that status
    // both questions are answered with true.
    return status == Terminal::AppletActivated || status == Terminal::AppletLocked;
}

bool CardDataSession::IsCardBlocked() {
    try {
        const auto status = WithSecureChannel(
            _card, [&] { return _card->GetObject<Terminal::AppletStatus>("", kCacheOrCard)->GetStatus(); });
        return status != Terminal::AppletActivated;
    } catch (...) {
        // Unlike IsAppletUsable, a failed read is swallowed here, so false means either activated
        // or unknown.
        return false;
    }
}

bool CardDataSession::IsCardPresent() {
    try {
        return _card->IsCardPresent();
    } catch (...) {
        return false;
    }
}

std::string CardDataSession::GetSerialNumber() { return _card->GetSerialNumber(); }

// The serial number is decoded from hexadecimal before hashing: "0A1B" goes in as the two bytes 0A
// 1B, not as four characters. The result is 16 bytes long and stays the same as long as the serial
// number does.
ByteVector CardDataSession::GetCardId() {
    Terminal::MD5 md5;
    md5.AppendData(Terminal::StringToBytes(GetSerialNumber(), Terminal::Encoding::Hex));
    return md5.GetDigest();
}

ByteVector CardDataSession::ReadCertificate() {
    const ByteVector certificate = WithSecureChannel(_card, [&] {
        // The file name is a fixed prefix plus the session's key number, so _id "02" reads
        // "C000C002". After SelectContainer the same call reads another file.
        const auto file = _card->GetObject<Terminal::FileCertificate>("C000C0" + _id, kCacheOrCard);
        return file ? file->GetCertificate() : ByteVector{};
    });
    // A missing file and a file without certificate bytes both arrive here as an empty vector. The
    // check stands outside the operation, after channel and transaction have closed.
    if (certificate.empty())
        throw TerminalException(TerminalError::InternalError, "Certificate data empty!", "");
    return certificate;
}

// Returns the files unfiltered, so a position in this list is not a container index;
// GetContainerCertificates gives the list that is numbered that way.
std::vector<std::shared_ptr<Terminal::FileCertificate>> CardDataSession::GetCertificates() {
    return WithSecureChannel(_card, [&] {
        const auto collection =
            _card->GetObject<Terminal::SmartObjectCollection<Terminal::FileCertificate>>("", kCacheOrCard);
        return collection ? collection->GetItems()
                          : std::vector<std::shared_ptr<Terminal::FileCertificate>>{};
    });
}

std::vector<std::shared_ptr<Terminal::FileCertificate>> CardDataSession::GetContainerCertificates() {
    auto files = GetCertificates();
    // erase_if keeps the order of the rest but closes the gaps. If C000C001 holds no certificate
    // and C000C002 does, C000C002 becomes container 0.
    std::erase_if(files, [](const auto& file) { return !HoldsCertificate(file); });
    return files;
}

// Builds the directory listing as names separated by NUL characters, for example kxc00, ksc01,
// cmapfile. The NULs are part of the string, so its length must be taken from size(), not from
// strlen.
std::string CardDataSession::ListContainerFiles() {
    std::string listing;
    const auto certificates = GetContainerCertificates();
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const auto& file = certificates[i];
        const Terminal::Certificate certificate(file->GetCertificate());
        const std::uint32_t bits = GetKeyUsageBits(certificate);
        // The number is the container index, not a count of the names written: a container that
        // gets no name leaves a gap, and the later names still match their map records.
        const std::string number =
            Terminal::ByteToString(static_cast<std::uint8_t>(i), Terminal::Encoding::Hex);
        // Encipherment without digital signature gives a kxc name (bits 2 or 6). Otherwise
        // signature or non-repudiation gives ksc (bits 1, 3, 4, 5 or 7), and bits 0 give no name
        // at all.
        if ((bits & kUsageKeyEncipherment) != 0 && (bits & kUsageDigitalSignature) == 0)
            listing += "kxc" + number + '\0';
        else if ((bits & (kUsageDigitalSignature | kUsageNonRepudiation)) != 0)
            listing += "ksc" + number + '\0';
    }
    // The last name gets no NUL of its own here; a caller that needs a terminated list has to add
    // it.
    listing += "cmapfile";
    Log().Write(Terminal::Debug, listing);
    return listing;
}

// Adds one bit to the set and keeps those already there, so the caller must initialise *pinSet.
// PIN 01 maps to 0x02 (1 << 1) and PIN 02 to 0x04 (1 << 2).
void CardDataSession::GetPinList(PIN_SET* pinSet) {
    bool found = false;
    try {
        found = WithSecureChannel(
            _card, [&] { return _card->GetObject<Terminal::Pin>("01", kCacheOrCard) != nullptr; });
    } catch (...) {
        // Any failure counts as "no PIN 01" here, whereas GetKeyPinReference tells the card's
        // answer apart from other failures.
        found = false;
    }
    *pinSet |= found ? 0x02u : 0x04u;
}

// The size comes from the certificate of the current _id, so a key without a readable certificate
// makes this throw.
int CardDataSession::GetKeySizeBits() { return Terminal::Certificate(ReadCertificate()).GetKeyBits(); }

// Asks the card object directly, without the transaction and secure channel that WithSecureChannel
// would open.
BYTE CardDataSession::GetCertificatesVersion() {
    return _card->GetObject<Terminal::CertificatesVersion>("", kCacheOrCard)->GetValue();
}

std::string CardDataSession::GetKeyPinReference(std::uint32_t keyUsageBits) {
    const std::string& type = _card->GetTypeName();
    const bool probeOnNonRepudiation =
        type == "OrvEidCard" || type == "PevCorporateCard" || type == "TovCorporateCard";
    // The usage that calls for a probe depends on the card type. On an OrvEidCard bits 1 lead
    // straight to "02" because 1 & 4 is 0, while bits 5 lead to the probe; on types not listed
    // above it is the signature bit that decides.
    const std::uint32_t bit = probeOnNonRepudiation ? kUsageNonRepudiation : kUsageDigitalSignature;
    if ((keyUsageBits & bit) == 0) return "02";
    try {
        const bool found = WithSecureChannel(
            _card, [&] { return _card->GetObject<Terminal::Pin>("01", kCacheOrCard) != nullptr; });
        // A lookup that returns null without throwing is also taken as "no PIN 01".
        return found ? "01" : "02";
    } catch (const TerminalException& e) {
        // Only the card's answer that it holds no PIN 01 (referenced data not found) puts the key under PIN
        // 02. Any other failure says nothing about the PIN: it is passed on, so that the container map is not
        // built with a wrong name and the reading is tried again.
        if (Terminal::JudgeCardFailure(e).IsCardAnswer(Terminal::StatusWords::ReferenceNotFound)) return "02";
        throw;
    }
}

// Reads the map through the provider's function table like any outside caller, so the name is the
// one the provider sees. This can enter the module a second time on the same thread, which the
// recursive entry lock permits.
std::string CardDataSession::GetContainerGuid(std::size_t index) {
    // Local arrays rather than literals, because the entry point takes non-const char pointers.
    char directory[] = "mscp";
    char file[] = "cmapfile";
    BYTE* buffer = nullptr;
    DWORD length = 0;
    const DWORD result = _cardData->pfnCardReadFile(_cardData, directory, file, 0, &buffer, &length);
    // Takes the buffer over before the checks, so that each throw below still releases it with the
    // provider's own free function. A null buffer is not freed.
    const std::unique_ptr<BYTE, PFN_CSP_FREE> owned(buffer, _cardData->pfnCspFree);
    if (result != kSuccess || buffer == nullptr)
        throw TerminalException(TerminalError::InternalError, "Unable to read the container map.", "");
    // The division drops an incomplete record at the end: 172 bytes hold two records, so indexes 0
    // and 1 are valid, and so they are with 200 bytes.
    if (index >= length / sizeof(CONTAINER_MAP_RECORD))
        throw TerminalException(TerminalError::InvalidArgument, "Container index out of range.", "");
    CONTAINER_MAP_RECORD record;
    // Copied out because the buffer is plain bytes; reading it through a record pointer would rely
    // on its alignment.
    std::memcpy(&record, buffer + index * sizeof(CONTAINER_MAP_RECORD), sizeof(record));
    std::string name;
    // The length test comes before the element is read, so a name that fills all 40 units without
    // a terminator is still read within bounds.
    for (std::size_t i = 0; i < std::size(record.wszGuid) && record.wszGuid[i] != 0; ++i)
        name.push_back(static_cast<char>(record.wszGuid[i]));
    return name;
}

void CardDataSession::SelectContainer(std::size_t index) {
    const auto files = GetContainerCertificates();
    // Checked before _id is touched, so a refused index leaves the session on its former key.
    if (index >= files.size())
        throw TerminalException(TerminalError::InvalidArgument, "Container index out of range.", "");
    // The certificate file's last two characters: "C000C002" is key 02.
    _id = LastTwo(files[index]->GetIdentifier());
}

// Relies on the container name ending in the PIN reference as two hexadecimal digits: a name
// ending in "02" gives 2. Whoever changes how the map's names are built must keep that ending.
BYTE CardDataSession::GetContainerPinId(std::size_t index) {
    const std::string name = GetContainerGuid(index);
    const std::string last = LastTwo(name);
    return Terminal::HexPairToByte(last.begin(), last.end());
}

// Uses the key of the current _id, so SelectContainer has to come first when a container is meant.
// No PIN is presented here. Empty input is refused before a transaction is opened.
ByteVector CardDataSession::Sign(const ByteVector& data) {
    if (data.empty()) throw TerminalException(TerminalError::InternalError, "Data for encrypt empty!", "");
    ByteVector signature =
        WithSecureChannel(_card, [&] { return PrivateKeyOf(*_card, _id)->SignWithKey(data); });
    if (signature.empty()) throw TerminalException(TerminalError::InternalError, "Encrypted data empty!", "");
    return signature;
}

// Follows the same path as Sign with the decipher operation; an empty result is treated as a
// failure and not handed on as empty clear text.
ByteVector CardDataSession::Decrypt(const ByteVector& data) {
    if (data.empty()) throw TerminalException(TerminalError::InternalError, "Data for decrypt empty!", "");
    ByteVector clear =
        WithSecureChannel(_card, [&] { return PrivateKeyOf(*_card, _id)->DecipherWithKey(data); });
    if (clear.empty()) throw TerminalException(TerminalError::InternalError, "Decrypted data empty!", "");
    return clear;
}

CardDataSession::PinAnswer CardDataSession::VerifyPin(const std::string& value, DWORD* attemptsRemaining,
                                                      const std::string& reference) {
    return WithSecureChannel(_card, [&] {
        const auto pin = _card->GetObject<Terminal::Pin>(reference, kCacheOrCard);
        // Stands outside the inner try, so an unknown reference leaves as an exception and cannot
        // be mistaken for a wrong PIN.
        if (!pin) throw TerminalException(TerminalError::InvalidArgument, "PIN not found.", "");
        try {
            pin->Verify(value);
            // On acceptance *attemptsRemaining is left as it was; it is written just for a wrong
            // or blocked PIN.
            return PinAnswer::Accepted;
        } catch (const TerminalException& e) {
            // Handled inside the operation, so the transaction and the channel are still open when
            // the remaining tries are asked for.
            return PinFailure(e, *pin, attemptsRemaining);
        }
    });
}

// The same scheme as VerifyPin. A refusal here concerns the PIN under `reference`, and its
// remaining tries are the ones reported.
CardDataSession::PinAnswer CardDataSession::ChangePin(const std::string& currentValue,
                                                      const std::string& newValue, DWORD* attemptsRemaining,
                                                      const std::string& reference) {
    return WithSecureChannel(_card, [&] {
        const auto pin = _card->GetObject<Terminal::Pin>(reference, kCacheOrCard);
        if (!pin) throw TerminalException(TerminalError::InvalidArgument, "PIN not found.", "");
        try {
            pin->Change(currentValue, newValue);
            return PinAnswer::Accepted;
        } catch (const TerminalException& e) {
            return PinFailure(e, *pin, attemptsRemaining);
        }
    });
}

}  // namespace Orv::Middleware::Mindel
