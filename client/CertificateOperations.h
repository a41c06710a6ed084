// The card work behind the certificate import and deletion, and the copy of the card's certificates into the
// user's "MY" store, apart from any widget.
//
// Import and deletion run inside the caller's PC/SC transaction and type-5 channel. A failure part way leaves
// the card as it was, status included, wherever the card lets that be undone; what could not be undone is
// reported in a CertificateChange so that the holder can be told exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/PfxFile.h"
#include "platform/CertificateStore.h"

namespace Orv::Middleware::Terminal {
class Card;
class Logger;
}  // namespace Orv::Middleware::Terminal

namespace Orv::Middleware::Client {

// The certificate files the copy to the store reads, in this order.
inline constexpr const char* CardCertificateFiles[] = {"C000C001", "C000C002", "C000C003", "C000C004",
                                                       "C000C005"};

// What a failed import or deletion left changed on the card.
struct CertificateChange {
    // The slot's private key holds the file's key; the card cannot give the old one back.
    bool keyReplaced = false;
    // With keyReplaced: the slot's old certificate was emptied, so no certificate names the new key's
    // predecessor. Without it the old certificate is still there and does not match the key.
    bool certificateRemoved = false;
    // The applet was left "Not Activated" (3); it could not be given its earlier status back.
    bool statusLeftNotActivated = false;

    bool Any() const { return keyReplaced || statusLeftNotActivated; }
};

// Writes the file's private key to the slot's key (reference: the identifier's last two characters) and then
// its certificate to the certificate file, after setting the applet status to 3 (where it was not 3) and
// opening the type-5 channel again. On success the status stays 3. A certificate that does not fit into the
// file is refused (-4) before anything is written.
void ImportIntoCard(Terminal::Card& card, const std::string& identifier, const PfxFile& pfx,
                    CertificateChange& left);

// Empties the certificate file (the file and the slot's key stay), after the same status step as the import.
void RemoveFromCard(Terminal::Card& card, const std::string& identifier, CertificateChange& left);

// The key-provider information under which the card module offers the key of a certificate file of this card:
// the smart-card provider and the container "<hex card id>/<file suffix>/<PIN reference>".
Platform::KeyProviderInfo CardKeyProviderInfo(Terminal::Card& card, const std::string& identifier,
                                              const std::vector<std::uint8_t>& certificateDer);

// Whether the smart-card provider can reach the key the information names: it names this card, the card is
// present, and it holds the private key of that container.
bool CanReachKey(Terminal::Card& card, const Platform::KeyProviderInfo& info);

// The friendly name of a card certificate from its subject as rendered "CN=.., OU=.., O=..": the first CN
// value, then the first OU value in brackets, each cut at its first comma. Without OU the CN value alone;
// without CN the whole rendering; empty for an empty rendering.
std::string CertificateFriendlyName(const std::string& renderedSubject);

// Copies every certificate of the five files whose key the provider can reach into the store, with its
// friendly name and key-provider information; an equal certificate already there is kept and reused.
// Returns how many were copied. Failures are logged (level 7, with the file's identifier) and skip the file.
int CopyCardCertificates(Terminal::Card& card, Platform::CertificateStore& store, Terminal::Logger& log);

}  // namespace Orv::Middleware::Client
