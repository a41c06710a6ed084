// The applet status, version and UID commands, and the certificate set with its fingerprint.
#include "terminal/card/AppletCommands.h"

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"

namespace Orv::Middleware::Terminal {

namespace {

// A permutation of 0..255 except that 62 stands twice (at 00 and 94) and C6 never; the fingerprints already
// kept by callers depend on this exact table.
constexpr std::array<std::uint8_t, 256> PearsonTable = {
    0x62, 0x06, 0x55, 0x96, 0x24, 0x17, 0x70, 0xA4, 0x87, 0xCF, 0xA9, 0x05, 0x1A, 0x40, 0xA5, 0xDB,
    0x3D, 0x14, 0x44, 0x59, 0x82, 0x3F, 0x34, 0x66, 0x18, 0xE5, 0x84, 0xF5, 0x50, 0xD8, 0xC3, 0x73,
    0x5A, 0xA8, 0x9C, 0xCB, 0xB1, 0x78, 0x02, 0xBE, 0xBC, 0x07, 0x64, 0xB9, 0xAE, 0xF3, 0xA2, 0x0A,
    0xED, 0x12, 0xFD, 0xE1, 0x08, 0xD0, 0xAC, 0xF4, 0xFF, 0x7E, 0x65, 0x4F, 0x91, 0xEB, 0xE4, 0x79,
    0x7B, 0xFB, 0x43, 0xFA, 0xA1, 0x00, 0x6B, 0x61, 0xF1, 0x6F, 0xB5, 0x52, 0xF9, 0x21, 0x45, 0x37,
    0x3B, 0x99, 0x1D, 0x09, 0xD5, 0xA7, 0x54, 0x5D, 0x1E, 0x2E, 0x5E, 0x4B, 0x97, 0x72, 0x49, 0xDE,
    0xC5, 0x60, 0xD2, 0x2D, 0x10, 0xE3, 0xF8, 0xCA, 0x33, 0x98, 0xFC, 0x7D, 0x51, 0xCE, 0xD7, 0xBA,
    0x27, 0x9E, 0xB2, 0xBB, 0x83, 0x88, 0x01, 0x31, 0x32, 0x11, 0x8D, 0x5B, 0x2F, 0x81, 0x3C, 0x63,
    0x9A, 0x23, 0x56, 0xAB, 0x69, 0x22, 0x26, 0xC8, 0x93, 0x3A, 0x4D, 0x76, 0xAD, 0xF6, 0x4C, 0xFE,
    0x85, 0xE8, 0xC4, 0x90, 0x62, 0x7C, 0x35, 0x04, 0x6C, 0x4A, 0xDF, 0xEA, 0x86, 0xE6, 0x9D, 0x8B,
    0xBD, 0xCD, 0xC7, 0x80, 0xB0, 0x13, 0xD3, 0xEC, 0x7F, 0xC0, 0xE7, 0x46, 0xE9, 0x58, 0x92, 0x2C,
    0xB7, 0xC9, 0x16, 0x53, 0x0D, 0xD6, 0x74, 0x6D, 0x9F, 0x20, 0x5F, 0xE2, 0x8C, 0xDC, 0x39, 0x0C,
    0xDD, 0x1F, 0xD1, 0xB6, 0x8F, 0x5C, 0x95, 0xB8, 0x94, 0x3E, 0x71, 0x41, 0x25, 0x1B, 0x6A, 0xA6,
    0x03, 0x0E, 0xCC, 0x48, 0x15, 0x29, 0x38, 0x42, 0x1C, 0xC1, 0x28, 0xD9, 0x19, 0x36, 0xB3, 0x75,
    0xEE, 0x57, 0xF0, 0x9B, 0xB4, 0xAA, 0xF2, 0xD4, 0xBF, 0xA3, 0x4E, 0xDA, 0x89, 0xC2, 0xAF, 0x6E,
    0x2B, 0x77, 0xE0, 0x47, 0x7A, 0x8E, 0x2A, 0xA0, 0x68, 0x30, 0xF7, 0x67, 0x0F, 0x0B, 0x8A, 0xEF,
};

[[noreturn]] void InvalidResponse(std::string message) {
    throw TerminalException(TerminalError::InvalidApduResponse, std::move(message));
}

// Runs `read` for each certificate path. Only the card's answer that the file is not there ("file not found",
// "no current file") leaves it out; every other card failure passes on, so that a passing one fails the whole
// read instead of making a file look absent. Failures of other kinds leave the file out.
template <typename Read>
void ForEachCertificateFile(const Read& read) {
    for (std::string_view path : CertificateSetPaths) {
        try {
            read(std::string(path));
        } catch (const TerminalException& e) {
            const CardOutcome outcome = JudgeCardFailure(e);
            if (!outcome.IsCardAnswer(StatusWords::NotFound) &&
                !outcome.IsCardAnswer(StatusWords::NoCurrentFile))
                throw;
        } catch (...) {
        }
    }
}

}  // namespace

std::uint8_t GetAppletStatus(Card& card) {
    // The status word is judged here: 6700 means the applet is not installed.
    const ApduResponse response = card.CardBase::Execute(ApduCommand(0x80, 0x81, 0x00, 0x00, 0x01));
    const std::uint16_t sw = response.GetStatusWord();
    if (sw == StatusWords::WrongLength) return AppletNotInstalled;
    if (sw != StatusWords::Ok) throw TerminalException::CardAnswered(sw);
    if (response.GetData().size() != 1) InvalidResponse("Invalid applet status.");
    return response.GetData()[0];
}

void SetAppletStatus(Card& card, std::uint8_t status) {
    if (status > AppletLocked)
        throw TerminalException(
            TerminalError::InvalidArgument,
            "Invalid status code. Value:" + std::to_string(static_cast<unsigned>(status)));
    card.Execute(ApduCommand(0x80, 0x80, 0x00, 0x00, ByteVector{status}, 0x00));
}

Version ReadAppletVersion(Card& card) {
    const ByteVector data = card.Execute(ApduCommand(0x80, 0x26, 0x00, 0x00, 0x00)).GetData();
    if (data.empty()) InvalidResponse("Response data is too small");
    const std::size_t count = data[0];
    if (count == 0) InvalidResponse("Invalid version value");
    if (data.size() < 2 * count + 1) InvalidResponse("Response data is too small");

    std::int32_t values[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < count && i < 4; ++i) values[i] = data[1 + 2 * i] * 256 + data[2 + 2 * i];
    std::string text(data.begin() + static_cast<std::ptrdiff_t>(2 * count + 1), data.end());
    return Version(values[0], values[1], values[2], values[3], std::move(text));
}

std::string ReadCardUid(CardBase& card) {
    const ApduResponse response = card.CardBase::Execute(ApduCommand(0xFF, 0xCA, 0x00, 0x00, 0x00));
    return response.GetStatusWord() == StatusWords::Ok ? BytesToString(response.GetData(), Encoding::Hex)
                                                       : std::string();
}

std::vector<std::shared_ptr<FileCertificate>> ReadCertificateSet(
    const std::function<std::shared_ptr<FileCertificate>(const std::string& path)>& readFile) {
    std::vector<std::shared_ptr<FileCertificate>> files;
    ForEachCertificateFile([&](const std::string& path) {
        if (auto file = readFile(path)) files.push_back(std::move(file));
    });
    return files;
}

std::uint8_t CertificatesFingerprint(const std::function<ByteVector(const std::string& path)>& readTail) {
    std::string text;
    ForEachCertificateFile(
        [&](const std::string& path) { text += BytesToString(readTail(path), Encoding::Hex); });
    return text.empty() ? 0 : PearsonHash8(text);
}

std::uint8_t PearsonHash8(std::string_view text) {
    std::uint8_t hash = 0;
    for (char c : text) hash = PearsonTable[static_cast<std::uint8_t>(hash ^ static_cast<std::uint8_t>(c))];
    return hash;
}

std::uint8_t AppletStatus::GetStatus() const { return GetAppletStatus(*GetCard()); }

void AppletStatus::SetStatus(std::uint8_t status) { SetAppletStatus(*GetCard(), status); }

}  // namespace Orv::Middleware::Terminal
