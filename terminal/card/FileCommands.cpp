// File commands over a card profile object. The SELECT by path and the READ BINARY and UPDATE BINARY loops go
// through CardBase::Execute because these routines judge the status words themselves (end of file, a missing
// file); everything else goes through Card::Execute and its status check.
#include "terminal/card/FileCommands.h"

#include <algorithm>

#include "terminal/ApduCommand.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"
#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndOfFileReached = 0x6282;
constexpr std::uint16_t kWrongOffset = 0x6B00;

// Offsets travel in P1 P2 with bit 8 of P1 clear: a set bit would address a file by its short identifier.
constexpr std::size_t kMaxOffset = 0x7FFF;
constexpr std::size_t kFileIdDigits = 4;

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsCreateFile = 0xE0;
constexpr std::uint8_t kInsDeleteFile = 0xE4;

[[noreturn]] void ThrowStatus(std::uint16_t statusWord) { throw TerminalException::CardAnswered(statusWord); }

[[noreturn]] void ThrowOffsetTooLarge() {
    throw TerminalException(TerminalError::InvalidArgument, "File is too large to be addressed.");
}

ApduCommand SelectByPath(const ByteVector& pathBytes) {
    return ApduCommand(0x00, kInsSelect, 0x09, 0x04, pathBytes, 0x00);
}

ApduCommand ReadBinary(std::size_t offset, std::uint8_t le) {
    if (offset > kMaxOffset) ThrowOffsetTooLarge();
    return ApduCommand(0x00, kInsReadBinary, static_cast<std::uint8_t>(offset >> 8),
                       static_cast<std::uint8_t>(offset & 0xFF), le);
}

void Append(ByteVector& content, const ByteVector& data) {
    content.insert(content.end(), data.begin(), data.end());
}

// SELECT MF, then SELECT by path judged here; returns the FCP.
ByteVector SelectPathChecked(Card& card, const ByteVector& pathBytes) {
    SelectMasterFile(card);
    const ApduResponse selected = card.CardBase::Execute(SelectByPath(pathBytes));
    if (selected.GetStatusWord() != kOk) ThrowStatus(selected.GetStatusWord());
    return selected.GetData();
}

// The content's single TLV element: the first four bytes through the status check, then the rest in chunks.
ByteVector ReadSized(Card& card) {
    ByteVector content = card.Execute(ReadBinary(0, 4)).GetData();
    const std::uint16_t length = DecodeBerLength(content, 1);
    const std::size_t total = 1 + EncodeBerLength(length).size() + length;
    std::size_t offset = content.size();
    while (offset < total) {
        const std::size_t chunk = std::min<std::size_t>(card.GetMaxDataSize(), total - offset);
        const ApduResponse answer =
            card.CardBase::Execute(ReadBinary(offset, static_cast<std::uint8_t>(chunk)));
        Append(content, answer.GetData());
        offset += answer.GetData().size();
        const std::uint16_t status = answer.GetStatusWord();
        if (status == kEndOfFileReached) break;
        if (status == kWrongOffset && offset != 0) break;
        if (status != kOk) ThrowStatus(status);
        // A card that answers 9000 without data would keep the loop at the same offset for ever.
        if (answer.GetData().empty()) break;
    }
    return content;
}

// Chunk after chunk until the card reports the end of the file (6282, or 6B00 past the first byte).
ByteVector ReadWhole(Card& card) {
    ByteVector content;
    std::size_t offset = 0;
    for (;;) {
        const std::uint8_t chunk = card.GetMaxDataSize();
        const ApduResponse answer = card.CardBase::Execute(ReadBinary(offset, chunk));
        Append(content, answer.GetData());
        const std::uint16_t status = answer.GetStatusWord();
        if (status == kEndOfFileReached) break;
        if (status == kWrongOffset && offset != 0) break;
        if (status != kOk) ThrowStatus(status);
        if (answer.GetData().empty()) break;  // as above: no progress, no end
        offset += answer.GetData().size();
    }
    return content;
}

std::uint16_t FcpSize(const TlvBuilder& fcp) {
    const ByteVector size = fcp.GetValue("62/80");
    // A size element shorter than two bytes gives no size.
    return size.size() < 2 ? 0 : static_cast<std::uint16_t>(size[0] << 8 | size[1]);
}

std::shared_ptr<File> FileFromFcp(Card& card, const std::string& path, const ByteVector& fcpBytes) {
    const TlvBuilder fcp(fcpBytes);
    const std::uint16_t size = FcpSize(fcp);
    const ByteVector descriptor = fcp.GetValue("62/82");
    if (descriptor.size() != 1)
        throw TerminalException(TerminalError::InvalidArgument, "File type not recognized.");
    const ByteVector shortFileId = fcp.GetValue("62/88");
    return std::make_shared<File>(&card, path, descriptor[0], shortFileId.empty() ? 0 : shortFileId[0],
                                  fcp.GetValue("62/A1/8C"), size);
}

// A read selects its file and then reads from it; a reset on the way leaves the card with no file selected,
// so what the retried command answers ("6986", no data) says nothing about the file. Such a read starts over
// from the selection, at most kReadRounds times in all.
constexpr int kReadRounds = 3;

template <typename Read>
auto AcrossResets(Card& card, const Read& read) {
    for (int round = 1;; ++round) {
        const std::uint64_t resets = card.GetResetCount();
        try {
            auto result = read();
            if (card.GetResetCount() == resets) return result;
        } catch (const TerminalException&) {
            if (card.GetResetCount() == resets) throw;
        }
        if (round == kReadRounds)
            throw TerminalException(TerminalError::ConnectionReset, "Card connection has been reset.");
    }
}

void RequireFile(const std::shared_ptr<File>& file) {
    if (!file) throw TerminalException(TerminalError::InvalidArgument, "Invalid File pointer.");
}

}  // namespace

void SelectMasterFile(Card& card) {
    card.Execute(ApduCommand(0x00, kInsSelect, 0x00, 0x0C, {0x3F, 0x00}, 0x00));
}

std::shared_ptr<File> SelectAndReadFile(Card& card, const std::string& path, bool sized) {
    const ByteVector pathBytes = StringToBytes(path, Encoding::Hex);
    return AcrossResets(card, [&] {
        const ByteVector fcp = SelectPathChecked(card, pathBytes);
        ByteVector content = sized ? ReadSized(card) : ReadWhole(card);
        std::shared_ptr<File> file = FileFromFcp(card, path, fcp);
        file->SetContent(std::move(content));
        return file;
    });
}

void CreateCardFile(Card& card, const std::shared_ptr<File>& file) {
    RequireFile(file);
    const std::string& path = file->GetIdentifier();
    if (path.empty() || path.size() % kFileIdDigits != 0)
        throw TerminalException(TerminalError::InvalidArgument, "Invalid identifier.");
    const std::string parent = path.substr(0, path.size() - kFileIdDigits);
    const ByteVector parentBytes = StringToBytes(parent, Encoding::Hex);
    const ByteVector fileId = StringToBytes(path.substr(parent.size()), Encoding::Hex);

    TlvBuilder fcp;
    fcp.Open("62");
    if (file->GetDescriptor() == File::TransparentDescriptor) {
        fcp.Add("80", UInt16ToBytes(file->GetSize()));
        // An SFI of 0 is written as an empty element: the file gets no short identifier.
        fcp.Add("88", file->GetShortFileId() == 0 ? ByteVector{} : ByteVector{file->GetShortFileId()});
    }
    fcp.Add("82", static_cast<std::uint8_t>(file->GetDescriptor() & 0xFF));
    fcp.Add("83", fileId);
    fcp.Open("A1");
    fcp.Add("8C", file->GetAccessRules());
    fcp.Close();
    fcp.Close();

    SelectMasterFile(card);
    if (!parentBytes.empty()) card.Execute(SelectByPath(parentBytes));
    card.Execute(ApduCommand(0x00, kInsCreateFile, 0x00, 0x00, fcp.GetData(), 0x00));
}

void UpdateCardFile(Card& card, const std::shared_ptr<File>& file) {
    RequireFile(file);
    const ByteVector& content = file->GetContent();
    // Refused before anything is written: a later chunk would need an offset beyond P1 P2's reach.
    if (content.size() > kMaxOffset + 1) ThrowOffsetTooLarge();
    SelectPathChecked(card, StringToBytes(file->GetIdentifier(), Encoding::Hex));

    std::size_t offset = 0;
    while (offset < content.size()) {
        const std::size_t chunk = std::min<std::size_t>(card.GetMaxDataSize(), content.size() - offset);
        if (offset > kMaxOffset) ThrowOffsetTooLarge();
        const auto first = content.begin() + static_cast<std::ptrdiff_t>(offset);
        const ApduResponse answer = card.CardBase::Execute(
            ApduCommand(0x00, kInsUpdateBinary, static_cast<std::uint8_t>(offset >> 8),
                        static_cast<std::uint8_t>(offset & 0xFF),
                        ByteVector(first, first + static_cast<std::ptrdiff_t>(chunk)), 0x00));
        if (answer.GetStatusWord() != kOk) ThrowStatus(answer.GetStatusWord());
        offset += chunk;
    }
}

void DeleteCardFile(Card& card, const std::string& path) {
    const ByteVector pathBytes = StringToBytes(path, Encoding::Hex);
    SelectMasterFile(card);
    card.Execute(SelectByPath(pathBytes));
    card.Execute(ApduCommand(0x00, kInsDeleteFile, 0x00, 0x00, 0x00));
}

bool CardFileExists(Card& card, const std::string& path) {
    const ByteVector pathBytes = StringToBytes(path, Encoding::Hex);
    SelectMasterFile(card);
    return card.CardBase::Execute(SelectByPath(pathBytes)).GetStatusWord() == kOk;
}

namespace {

ByteVector ReadTailOnce(Card& card, const ByteVector& pathBytes, std::uint16_t count) {
    SelectMasterFile(card);
    const ApduResponse selected = card.CardBase::Execute(SelectByPath(pathBytes));
    if (selected.GetStatusWord() != kOk) return {};

    const ByteVector head = card.Execute(ReadBinary(0, 4)).GetData();
    const std::uint16_t length = DecodeBerLength(head, 1);
    // The size is taken as signed, so a file of 32 KiB or more counts as too small.
    const auto size = static_cast<std::int16_t>(FcpSize(TlvBuilder(selected.GetData())));
    if (size <= 4 || length <= 4) return {};
    // Fewer value bytes than asked for, or a tail out of P1 P2's reach, gives nothing; so does a count of 0,
    // which as Le would ask for 256 bytes.
    if (count == 0 || length < count || static_cast<std::size_t>(length - count) > kMaxOffset) return {};

    const std::size_t offset = length - count;
    const auto take = static_cast<std::uint8_t>(std::min<std::size_t>(count, card.GetMaxDataSize()));
    return card.CardBase::Execute(ReadBinary(offset, take)).GetData();
}

}  // namespace

ByteVector ReadFileTail(Card& card, const std::string& path, std::uint16_t count) {
    const ByteVector pathBytes = StringToBytes(path, Encoding::Hex);
    return AcrossResets(card, [&] { return ReadTailOnce(card, pathBytes, count); });
}

}  // namespace Orv::Middleware::Terminal
