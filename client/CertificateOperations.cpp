/*
 * Imports a private key and its certificate into a card, empties a certificate file, and registers
 * the card's certificates in a platform store with a link back to their keys. Both card writes go
 * through StatusForWriting, which changes the applet status first and puts it back on failure, and
 * they report in a CertificateChange what a failure left behind. Registration goes file by file:
 * read the DER, build the container name, confirm that the name leads to this card and key, then
 * add the entry. Objects are read from the cache first, so a failed write must correct the cached
 * object too.
 */
#include "client/CertificateOperations.h"

#include "platform/SmartCardKeyProvider.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"
#include "terminal/card/RsaKeyImport.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Client {

using Terminal::AppletStatus;
using Terminal::ByteVector;
using Terminal::CacheFlags;
using Terminal::Card;
using Terminal::FileCertificate;
using Terminal::PrivateKey;
using Terminal::SecureChannelType;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr CacheFlags CacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;
// The tag and length bytes the file puts before the DER ("03 82 HH LL").
constexpr std::size_t CertificateFileHeader = 4;

// CryptoAPI's values for the key-provider information of a card certificate.
constexpr std::uint32_t ProvRsaFull = 1;
constexpr std::uint32_t AtKeyExchange = 1;
constexpr std::uint32_t AtSignature = 2;

// The last two characters of a file identifier name its key: "ABCD" gives "CD". An identifier
// shorter than two characters is returned whole, since substr would otherwise start from a
// wrapped-around position.
std::string KeyReference(const std::string& identifier) {
    return identifier.size() >= 2 ? identifier.substr(identifier.size() - 2) : identifier;
}

// Moves the applet to "Not Activated" for the write, as the card wants, and knows the status to give back.
class StatusForWriting {
public:
    explicit StatusForWriting(Card& card) : card_(card) {
        status_ = card.GetObject<AppletStatus>("", CacheThenCard);
        before_ = status_->GetStatus();
        // An applet already at this status is left alone, and no channel is opened for it here.
        // Otherwise the channel is opened after the status change, so the writes that follow use
        // one set up under the new status.
        if (before_ != Terminal::AppletPersonalized) {
            status_->SetStatus(Terminal::AppletPersonalized);
            card.SetSecureChannel(SecureChannelType::ServiceKeys);
        }
    }

    // After a failure: the earlier status again. A channel broken by the failure is opened once more for
    // a second try. False when the card stays at 3.
    bool Restore() noexcept {
        // Nothing was changed by the constructor, so there is nothing to give back.
        if (before_ == Terminal::AppletPersonalized) return true;
        // The first try uses the channel as it is; only the second reopens it. With an earlier
        // status of 4, the card goes from 3 back to 4 on whichever try succeeds.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt > 0) card_.SetSecureChannel(SecureChannelType::ServiceKeys);
                status_->SetStatus(before_);
                return true;
            } catch (...) {
            }
        }
        return false;
    }

private:
    // Held by reference: the card must outlive this object.
    Card& card_;
    std::shared_ptr<AppletStatus> status_;
    std::uint8_t before_ = 0;
};

// The key's CRT components are on the card (or were refused); the cached object keeps none of them.
void ForgetSecrets(PrivateKey& key) noexcept {
    try {
        key.SetP({});
        key.SetQ({});
        key.SetQInv({});
        key.SetDp({});
        key.SetDq({});
    } catch (...) {
    }
}

// Runs the write; on a failure the cached object is given the content that is on the card now.
void WriteCertificate(Card& card, const std::shared_ptr<FileCertificate>& file, const ByteVector& certificate,
                      const ByteVector& onCardIfFailed) {
    // UpdateObject takes its content from this object, so the new bytes go in before the write. If
    // the write fails, later cache reads would return a certificate that never reached the card
    // unless the content is set back.
    file->SetCertificate(certificate);
    try {
        card.UpdateObject<FileCertificate>(file);
    } catch (...) {
        file->SetCertificate(onCardIfFailed);
        throw;
    }
}

}  // namespace

// The order limits the damage: everything that can be checked is checked before the key is
// written, and the certificate follows the key. On an exception, left tells the caller which state
// the card is in; a failure before the certificate write leaves keyReplaced false.
void ImportIntoCard(Card& card, const std::string& identifier, const PfxFile& pfx, CertificateChange& left) {
    left = {};
    const std::shared_ptr<Terminal::Certificate> certificate = pfx.GetCertificate();
    if (!certificate || pfx.GetPrivateKey().empty())
        throw TerminalException(TerminalError::InvalidArgument, "No certificate to import.");
    StatusForWriting status(card);
    try {
        const std::shared_ptr<FileCertificate> file =
            card.GetObject<FileCertificate>(identifier, CacheThenCard);
        if (!file)
            throw TerminalException(TerminalError::InvalidArgument, "No certificate file " + identifier);
        const ByteVector der = certificate->GetDer();
        // The header shares the file with the DER: a file of 2048 bytes takes a certificate of at
        // most 2044. Checked here because a certificate refused after the key write would cost the
        // card its old key.
        if (der.size() + CertificateFileHeader > file->GetSize())
            throw TerminalException(TerminalError::InvalidArgument, "The certificate does not fit the file.");
        // Kept before the object is changed: this is what the card still holds if the certificate
        // write fails.
        const ByteVector old = file->GetCertificate();

        const std::shared_ptr<PrivateKey> key =
            card.GetObject<PrivateKey>(KeyReference(identifier), CacheThenCard);
        if (!key) throw TerminalException(TerminalError::InvalidArgument, "No private key for " + identifier);
        try {
            // The key length is passed in bytes, taken from the certificate: 2048 bits give 256.
            Terminal::ImportRsaPrivateKey(pfx.GetPrivateKey(), {}, *key,
                                          static_cast<std::uint16_t>(certificate->GetKeyBits() / 8));
            card.UpdateObject<PrivateKey>(key);
        } catch (...) {
            // The cached key object outlives this call, so its secret components are cleared on
            // failure as well as on success.
            ForgetSecrets(*key);
            throw;
        }
        ForgetSecrets(*key);

        try {
            WriteCertificate(card, file, der, old);
        } catch (...) {
            // The old certificate would name a key that is gone: empty the file rather than leave it.
            left.keyReplaced = true;
            try {
                // If emptying fails too, the cached object goes back to the old certificate and
                // certificateRemoved stays false. That second failure is dropped, and the caller
                // receives the one from the first write.
                WriteCertificate(card, file, {}, old);
                left.certificateRemoved = true;
            } catch (...) {
            }
            throw;
        }
    } catch (...) {
        left.statusLeftNotActivated = !status.Restore();
        throw;
    }
}

void RemoveFromCard(Card& card, const std::string& identifier, CertificateChange& left) {
    left = {};
    StatusForWriting status(card);
    try {
        const std::shared_ptr<FileCertificate> file =
            card.GetObject<FileCertificate>(identifier, CacheThenCard);
        if (!file)
            throw TerminalException(TerminalError::InvalidArgument, "No certificate file " + identifier);
        // An empty certificate is written in place of the old one; the private key is not touched.
        // The old content is passed along so that a failed write leaves the cached object as it
        // was.
        WriteCertificate(card, file, {}, file->GetCertificate());
    } catch (...) {
        left.statusLeftNotActivated = !status.Restore();
        throw;
    }
}

// Builds the name by which the key is found again: the MD5 of the serial number's bytes in hex,
// the key reference and the PIN reference, joined by slashes, as in "<32 hex digits>/02/01".
// CanReachKey repeats the same digest, so the two must change together.
Platform::KeyProviderInfo CardKeyProviderInfo(Card& card, const std::string& identifier,
                                              const std::vector<std::uint8_t>& certificateDer) {
    const Terminal::Certificate certificate(certificateDer);
    Terminal::MD5 md5;
    md5.AppendData(Terminal::StringToBytes(card.GetSerialNumber(), Terminal::Encoding::Hex));
    const std::string cardId = Terminal::BytesToString(md5.GetDigest(), Terminal::Encoding::Hex);

    // The PIN reference and the key's use as the card module gives them to its containers.
    const bool digitalSignature = certificate.HasKeyUsage(Terminal::Certificate::KeyUsageDigitalSignature);
    const bool nonRepudiation = certificate.HasKeyUsage(Terminal::Certificate::KeyUsageNonRepudiation);
    const bool keyEncipherment = certificate.HasKeyUsage(Terminal::Certificate::KeyUsageKeyEncipherment);
    const std::string& type = card.GetTypeName();
    const bool probeOnNonRepudiation =
        type == "OrvEidCard" || type == "PevCorporateCard" || type == "TovCorporateCard";
    std::string pinReference = "02";
    // For the three card types above non-repudiation decides, for others digital signature. PIN
    // "01" is named only if the card yields that object; a missing or unreadable one leaves "02".
    if (probeOnNonRepudiation ? nonRepudiation : digitalSignature) {
        try {
            if (card.GetObject<Terminal::Pin>("01", CacheThenCard) != nullptr) pinReference = "01";
        } catch (...) {
        }
    }
    // Key encipherment alone makes an exchange key; together with digital signature it makes a
    // signature key, unless the smart card logon usage is present, which decides for exchange by
    // itself.
    const bool exchangeKey = (keyEncipherment && !digitalSignature) ||
                             certificate.HasExtendedKeyUsage(Terminal::Certificate::SmartCardLogonUsage);

    Platform::KeyProviderInfo info;
    info.containerName = cardId + "/" + KeyReference(identifier) + "/" + pinReference;
    info.providerName = Platform::kSmartCardProviderName;
    info.providerType = ProvRsaFull;
    info.keySpec = exchangeKey ? AtKeyExchange : AtSignature;
    return info;
}

// True only if the provider matches, the container name parses, the card is present with the same
// serial digest, and the key object can be had. Any exception counts as no. The PIN reference is
// not checked.
bool CanReachKey(Card& card, const Platform::KeyProviderInfo& info) {
    if (info.providerName != Platform::kSmartCardProviderName) return false;
    const auto container = Platform::ParseSmartCardContainer(info.containerName);
    if (!container) return false;
    try {
        if (!card.IsCardPresent()) return false;
        Terminal::MD5 md5;
        md5.AppendData(Terminal::StringToBytes(card.GetSerialNumber(), Terminal::Encoding::Hex));
        if (Terminal::BytesToString(md5.GetDigest(), Terminal::Encoding::Hex) != container->hexCardId)
            return false;
        // The key number becomes hex text again, the form in which key objects are looked up: 2
        // gives "02".
        const std::string keyId = Terminal::BytesToString({container->keyId}, Terminal::Encoding::Hex);
        return card.GetObject<PrivateKey>(keyId, CacheThenCard) != nullptr;
    } catch (...) {
        return false;
    }
}

// "CN=Test Card,OU=Unit A" gives "Test Card (Unit A)"; without an OU only the CN value is used,
// and without a CN the whole subject. A value runs up to the next comma or the end of the text.
std::string CertificateFriendlyName(const std::string& renderedSubject) {
    if (renderedSubject.empty()) return {};
    const auto valueOf = [&](const std::string& attribute) -> std::optional<std::string> {
        const std::size_t start = renderedSubject.find(attribute);
        if (start == std::string::npos) return std::nullopt;
        const std::size_t from = start + attribute.size();
        const std::size_t comma = renderedSubject.find(',', from);
        return renderedSubject.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    };
    const auto cn = valueOf("CN=");
    const auto ou = valueOf("OU=");
    if (!cn) return renderedSubject;
    return ou ? *cn + " (" + *ou + ")" : *cn;
}

// Each file stands alone: a failure skips to the next one, and the result counts only entries that
// also received their key link.
int CopyCardCertificates(Card& card, Platform::CertificateStore& store, Terminal::Logger& log) {
    int copied = 0;
    for (const char* identifier : CardCertificateFiles) {
        ByteVector der;
        try {
            const auto file = card.GetObject<FileCertificate>(identifier, CacheThenCard);
            if (file) der = file->GetCertificate();
        } catch (...) {
            continue;
        }
        if (der.empty()) continue;

        Platform::KeyProviderInfo info;
        try {
            info = CardKeyProviderInfo(card, identifier, der);
        } catch (...) {
            log.Write(Terminal::Debug,
                      std::string("The private key does not exist. Certificate Address: ") + identifier);
            continue;
        }
        if (!CanReachKey(card, info)) {
            log.Write(Terminal::Debug,
                      std::string("The private key does not exist. Certificate Address: ") + identifier);
            continue;
        }
        // A certificate already in the store yields its existing entry, so a repeated run renews
        // the name and key link instead of adding a duplicate.
        const auto entry = store.AddEncodedCertificate(der, Platform::AddDisposition::UseExisting);
        if (!entry) {
            log.Write(
                Terminal::Debug,
                std::string("The certificate has not been imported. Certificate Address: ") + identifier);
            continue;
        }
        const std::string name = CertificateFriendlyName(entry->GetSubjectName());
        // A missing display name is only logged; the entry works without it and is still counted.
        if (!name.empty() && !store.SetFriendlyName(*entry, name))
            log.Write(Terminal::Error, "Unable to set certificate property value.");
        if (!store.SetKeyProviderInfo(*entry, info)) {
            log.Write(
                Terminal::Debug,
                std::string("The certificate has not been imported. Certificate Address: ") + identifier);
            continue;
        }
        ++copied;
    }
    return copied;
}

}  // namespace Orv::Middleware::Client
