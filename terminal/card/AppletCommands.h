// Commands about the applet and the card as a whole: the applet's life-cycle status and version, the card's
// UID, and the set of certificate files with its one-byte fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/ByteVector.h"
#include "terminal/Version.h"

namespace Orv::Middleware::Terminal {

class Card;
class CardBase;
class FileCertificate;

// Life-cycle states of the applet.
enum AppletStatusValue : std::uint8_t {
    AppletNotInstalled = 0,
    AppletInstalled = 1,
    AppletConfigured = 2,
    AppletPersonalized = 3,
    AppletActivated = 4,
    AppletLocked = 5,
};

// 80 81 00 00 01. A card without the applet (6700) reports 0; another refusal is -5 with the status word, an
// answer of other than one byte -5 "Invalid applet status.".
std::uint8_t GetAppletStatus(Card& card);

// 80 80 00 00 01 status 00. A status above 5 is refused (-4) before anything is sent.
void SetAppletStatus(Card& card, std::uint8_t status);

// 80 26 00 00 00: a count n, n big-endian 16-bit values (the first four become major, minor, build, revision)
// and text bytes.
Version ReadAppletVersion(Card& card);

// PC/SC GET DATA of the UID as upper-case hex; empty text when the reader refuses.
std::string ReadCardUid(CardBase& card);

// The certificate files, always in this order.
inline constexpr std::array<std::string_view, 5> CertificateSetPaths = {"C000C001", "C000C002", "C000C003",
                                                                        "C000C004", "C000C005"};

// Reads the certificate set through `readFile` (one certificate file by path). A file the card answers "6A82"
// or "6986", or whose read fails other than with a TerminalException, is left out; other TerminalExceptions
// pass on.
std::vector<std::shared_ptr<FileCertificate>> ReadCertificateSet(
    const std::function<std::shared_ptr<FileCertificate>(const std::string& path)>& readFile);

// The fingerprint of the certificate set: PearsonHash8 over the upper-case hex of each file's tail as
// `readTail` returns it, files left out as in ReadCertificateSet; 0 when no file could be read.
std::uint8_t CertificatesFingerprint(const std::function<ByteVector(const std::string& path)>& readTail);

// Pearson's 8-bit hash of the text's characters.
std::uint8_t PearsonHash8(std::string_view text);

}  // namespace Orv::Middleware::Terminal
