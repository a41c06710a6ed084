/*
 * Searches an ELF file for one particular note and returns the four 32-bit numbers at the start of
 * its descriptor. ReadVersionNote checks the file header and picks the 32-bit or 64-bit Layout,
 * NoteBlocks collects the note areas from the section and then the program headers, and
 * FindInNotes walks each area until one matches. File contents come through ElfFile, which refuses
 * ranges beyond the size taken at opening. A file that is unreadable, malformed or of another kind
 * gives an empty result, the same as one without the note.
 */
#include "platform/VersionNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace Orv::Middleware::Platform {

namespace {

constexpr std::uint32_t kSectionTypeNote = 7;  // SHT_NOTE
constexpr std::uint32_t kSegmentTypeNote = 4;  // PT_NOTE
// Note sections worth reading are a few hundred bytes; anything far larger is not looked at.
constexpr std::uint64_t kMaxNoteBlock = 1u << 20;
// Entry sizes come from 16-bit header fields, so with this cap the table size, count times entry
// size, cannot overflow 64 bits.
constexpr std::uint64_t kMaxHeaders = 1u << 16;

// Sole owner of the descriptor, which is why copying is disabled: a copy would close it twice. A
// negative value from a failed open may be held and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Bounds-checked reads from the file; every read either fits inside the file or fails.
class ElfFile {
public:
    // Borrows the descriptor, so the Fd must outlive this object.
    ElfFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    bool Read(std::uint64_t offset, std::uint64_t length, std::vector<unsigned char>& out) const {
        // Written as a subtraction because offset + length could wrap: offset 2^64 - 1 with length
        // 2 would add up to 1 and pass. The test also comes before the resize, so a false length
        // cannot cause a huge allocation.
        if (offset > size_ || length > size_ - offset) return false;
        out.resize(static_cast<std::size_t>(length));
        std::size_t done = 0;
        // pread may deliver less than asked, so it is repeated until the buffer is full. A result
        // of 0 means the file became shorter since its size was taken, and counts as failure.
        while (done < out.size()) {
            ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

// Little-endian field access on a buffer whose size the caller has checked.
std::uint64_t Field(const std::vector<unsigned char>& b, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since shifting an int by 32 or more is
    // undefined. The bytes 34 12 with width 2 give 0x1234.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{b[offset + i]} << (8 * i);
    return value;
}

// Layout of the ELF headers for one file class: field offsets and widths.
struct Layout {
    std::size_t headerSize, phoff, shoff, phentsize, phnum, shentsize, shnum, offsetWidth;
    std::size_t sectionSize, shType, shOffset, shSize, shAlign;
    std::size_t segmentSize, phType, phOffset, phSize, phAlign;
};

// The values are positional, in the order of Layout's members, so a new member needs its value at
// the same place in both rows. The section count, for example, is at offset 48 in a 32-bit header
// and at 60 in a 64-bit one.
constexpr Layout kElf32{52, 28, 32, 42, 44, 46, 48, 4, 40, 4, 16, 20, 32, 32, 0, 4, 16, 28};
constexpr Layout kElf64{64, 32, 40, 54, 56, 58, 60, 8, 64, 4, 24, 32, 48, 56, 0, 8, 32, 48};

// Values as the file states them; they are not checked until the block is read.
struct Block {
    std::uint64_t offset, size, align;
};

std::optional<VersionNote> FindInNotes(const std::vector<unsigned char>& notes, std::uint64_t align) {
    if (align != 8) align = 4;
    // Rounds up to the alignment: with 4, a size of 5 becomes 8 and 8 stays 8. The line above also
    // keeps a stated alignment of 0 out of the division. The sizes come from 32-bit fields, so the
    // sum cannot wrap.
    auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
    std::uint64_t pos = 0;
    // A note starts with 12 bytes: name size, descriptor size and type. The size test must come
    // first, or the subtraction would wrap for a shorter buffer.
    while (notes.size() >= 12 && pos <= notes.size() - 12) {
        std::uint64_t nameSize = Field(notes, pos, 4);
        std::uint64_t descSize = Field(notes, pos + 4, 4);
        std::uint64_t type = Field(notes, pos + 8, 4);
        std::uint64_t nameAt = pos + 12;
        std::uint64_t remaining = notes.size() - nameAt;
        if (padded(nameSize) > remaining) return std::nullopt;
        std::uint64_t descAt = nameAt + padded(nameSize);
        if (padded(descSize) > notes.size() - descAt) {
            // The last note may omit the padding of its descriptor.
            if (descSize > notes.size() - descAt) return std::nullopt;
        }
        // The minimum of 16 keeps the four reads below inside the descriptor; a longer one is
        // accepted and its remaining bytes are ignored.
        if (nameSize == sizeof kVersionNoteName && type == kVersionNoteType && descSize >= 16 &&
            std::memcmp(notes.data() + nameAt, kVersionNoteName, sizeof kVersionNoteName) == 0) {
            return VersionNote{static_cast<std::uint32_t>(Field(notes, descAt, 4)),
                               static_cast<std::uint32_t>(Field(notes, descAt + 4, 4)),
                               static_cast<std::uint32_t>(Field(notes, descAt + 8, 4)),
                               static_cast<std::uint32_t>(Field(notes, descAt + 12, 4))};
        }
        // After a last note without padding this lies past the end of the buffer, which ends the
        // loop.
        pos = descAt + padded(descSize);
    }
    return std::nullopt;
}

// The note blocks listed in one header table (sections or segments).
std::vector<Block> NoteBlocks(const ElfFile& file, std::uint64_t tableOffset, std::uint64_t entrySize,
                              std::uint64_t count, std::size_t minEntrySize, std::size_t typeAt,
                              std::uint32_t noteType, std::size_t offsetAt, std::size_t sizeAt,
                              std::size_t alignAt, std::size_t width) {
    std::vector<Block> blocks;
    // Offset 0 means the file has no such table. Entries larger than the known layout are
    // accepted, as the loop steps by the stated size; smaller ones would put fields outside their
    // entry.
    if (tableOffset == 0 || count == 0 || count > kMaxHeaders || entrySize < minEntrySize) return blocks;
    std::vector<unsigned char> table;
    if (!file.Read(tableOffset, entrySize * count, table)) return blocks;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t at = static_cast<std::size_t>(i * entrySize);
        if (Field(table, at + typeAt, 4) != noteType) continue;
        blocks.push_back({Field(table, at + offsetAt, width), Field(table, at + sizeAt, width),
                          Field(table, at + alignAt, width)});
    }
    return blocks;
}

}  // namespace

std::optional<VersionNote> ReadVersionNote(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    ElfFile file(fd.get(), static_cast<std::uint64_t>(status.st_size));

    std::vector<unsigned char> header;
    // The first 16 bytes have the same layout in both classes, so they are read alone; byte 4 then
    // tells how long the full header is.
    if (!file.Read(0, 16, header)) return std::nullopt;
    // The literal is split because "\x7fELF" in one piece would take the E as another hex digit.
    if (std::memcmp(header.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        header[5] != 1 /* little-endian */)
        return std::nullopt;
    const Layout* layout = header[4] == 1 ? &kElf32 : header[4] == 2 ? &kElf64 : nullptr;
    if (layout == nullptr || !file.Read(0, layout->headerSize, header)) return std::nullopt;
    const Layout& l = *layout;
    const std::size_t w = l.offsetWidth;

    std::uint64_t sectionCount = Field(header, l.shnum, 2);
    std::uint64_t sectionTable = Field(header, l.shoff, w);
    std::uint64_t sectionEntry = Field(header, l.shentsize, 2);
    if (sectionCount == 0 && sectionTable != 0 && sectionEntry >= l.sectionSize) {
        // More sections than the header field holds: the real count is the size of section 0.
        std::vector<unsigned char> first;
        if (file.Read(sectionTable, l.sectionSize, first)) sectionCount = Field(first, l.shSize, w);
    }
    std::vector<Block> blocks = NoteBlocks(file, sectionTable, sectionEntry, sectionCount, l.sectionSize,
                                           l.shType, kSectionTypeNote, l.shOffset, l.shSize, l.shAlign, w);
    // Files without section headers still list their notes among the program headers.
    for (const Block& b :
         NoteBlocks(file, Field(header, l.phoff, w), Field(header, l.phentsize, 2), Field(header, l.phnum, 2),
                    l.segmentSize, l.phType, kSegmentTypeNote, l.phOffset, l.phSize, l.phAlign, w)) {
        blocks.push_back(b);
    }

    std::vector<unsigned char> notes;
    for (const Block& b : blocks) {
        // A block too small for a note header, too large or outside the file is skipped, and so is
        // the rest of a block with broken sizes; later blocks are still tried.
        if (b.size < 12 || b.size > kMaxNoteBlock || !file.Read(b.offset, b.size, notes)) continue;
        if (auto note = FindInNotes(notes, b.align)) return note;
    }
    return std::nullopt;
}

}  // namespace Orv::Middleware::Platform
