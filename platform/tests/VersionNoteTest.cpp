// The version-note reader against small hand-made ELF images, well-formed and damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/VersionNote.h"

namespace Orv::Middleware::Platform {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes value least significant byte first and grows the buffer with zeros as needed, so passing
// b.size() as the position appends. For example, value 16 with width 2 gives the bytes 0x10 0x00.
// The width may be at most 8, since a larger one would shift a 64-bit value too far.
void Put(Bytes& b, std::size_t at, std::uint64_t value, std::size_t width) {
    if (b.size() < at + width) b.resize(at + width);
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Builds one ELF note: three 4-byte words, the name with its terminating zero, padding to a
// multiple of 4, then the descriptor words.
Bytes Note(const std::string& name, std::uint32_t type, const std::vector<std::uint32_t>& desc) {
    Bytes n;
    // The name size counts the terminating zero but not the padding, so "ORV" gives 4.
    Put(n, 0, name.size() + 1, 4);
    Put(n, 4, desc.size() * 4, 4);
    Put(n, 8, type, 4);
    n.insert(n.end(), name.begin(), name.end());
    n.push_back(0);
    while (n.size() % 4) n.push_back(0);
    for (auto v : desc) Put(n, n.size(), v, 4);
    return n;
}

// Takes 12 bytes of header, 4 of name and 16 of descriptor, 32 in all; the damaged cases below
// depend on this size.
const Bytes kVersionNote = Note("ORV", kVersionNoteType, {1, 7, 3, 9});

// A 64-bit (or 32-bit) little-endian ELF image whose only content is a note block, listed as section 1
// (beside the null section) and, when asked, as a PT_NOTE segment.
Bytes Image(const Bytes& notes, bool is64 = true, bool sections = true, bool segment = false) {
    const std::size_t header = is64 ? 64 : 52, shdr = is64 ? 64 : 40, phdr = is64 ? 56 : 32, w = is64 ? 8 : 4;
    Bytes b(header, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = is64 ? 2 : 1, b[5] = 1, b[6] = 1;
    // The notes follow the ELF header directly, at 64 or 52, both multiples of the 4-byte note
    // alignment. The padding after them keeps the tables aligned to 8.
    const std::size_t notesAt = header;
    b.insert(b.end(), notes.begin(), notes.end());
    while (b.size() % 8) b.push_back(0);
    if (segment) {
        const std::size_t at = b.size();
        Put(b, is64 ? 32 : 28, at, w);                   // e_phoff
        Put(b, is64 ? 54 : 42, phdr, 2);                 // e_phentsize
        Put(b, is64 ? 56 : 44, 1, 2);                    // e_phnum
        Put(b, at, 4, 4);                                // PT_NOTE
        Put(b, at + (is64 ? 8 : 4), notesAt, w);         // p_offset
        Put(b, at + (is64 ? 32 : 16), notes.size(), w);  // p_filesz
        // This is the entry's last field, so writing it also extends the image to a whole entry:
        // 48 + 8 = 56 bytes, or 28 + 4 = 32.
        Put(b, at + (is64 ? 48 : 28), 4, w);             // p_align
    }
    if (sections) {
        const std::size_t at = b.size();
        // Reserves both headers in full, because the fields set below stop short of the entry's
        // end; the null section stays all zero.
        b.resize(at + 2 * shdr, 0);
        Put(b, is64 ? 40 : 32, at, w);                     // e_shoff
        Put(b, is64 ? 58 : 46, shdr, 2);                   // e_shentsize
        Put(b, is64 ? 60 : 48, 2, 2);                      // e_shnum
        Put(b, at + shdr + 4, 7, 4);                       // SHT_NOTE
        Put(b, at + shdr + (is64 ? 24 : 16), notesAt, w);  // sh_offset
        Put(b, at + shdr + (is64 ? 32 : 20), notes.size(), w);
        Put(b, at + shdr + (is64 ? 48 : 32), 4, w);  // sh_addralign
    }
    return b;
}

// The process id in the folder name keeps test programs running at the same time apart, and the
// counter gives each image its own file.
class VersionNoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("orv-note-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const Bytes& bytes) {
        const std::string path = (dir_ / ("f" + std::to_string(counter_++))).string();
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the reader opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path dir_;
    int counter_ = 0;
};

TEST_F(VersionNoteTest, FindsTheNoteThroughSectionsOrSegments) {
    const Bytes gnuFirst = [] {
        // This note takes 12 + 4 + 20 = 36 bytes, so the reader has to step over it to find the
        // version note at offset 36 of the block.
        Bytes n = Note("GNU", 3, {0xdeadbeef, 1, 2, 3, 4});
        n.insert(n.end(), kVersionNote.begin(), kVersionNote.end());
        return n;
    }();
    struct Case {
        const char* what;
        Bytes image;
    };
    const Case cases[] = {
        {"64-bit, section", Image(kVersionNote)},
        {"32-bit, section", Image(kVersionNote, false)},
        {"segment only", Image(kVersionNote, true, false, true)},
        {"after another note", Image(gnuFirst)},
    };
    for (const auto& c : cases) {
        auto note = ReadVersionNote(Write(c.image));
        ASSERT_TRUE(note) << c.what;
        EXPECT_EQ(note->major, 1u) << c.what;
        EXPECT_EQ(note->minor, 7u) << c.what;
        EXPECT_EQ(note->build, 3u) << c.what;
        EXPECT_EQ(note->revision, 9u) << c.what;
    }
}

TEST_F(VersionNoteTest, DamagedOrForeignFilesGiveNothing) {
    // Starts from an image that reads correctly, so a rejection comes from the one change made to
    // it.
    auto damaged = [](std::function<void(Bytes&)> change) {
        Bytes b = Image(kVersionNote);
        change(b);
        return b;
    };
    // The image is 64 + 32 + 2 * 64 = 224 bytes, which puts the null section header at 96 and this
    // one at 160. Its offset field is at 184 and its size field at 192.
    const std::size_t shdr1 = Image(kVersionNote).size() - 64;  // the note's section header
    struct Case {
        const char* what;
        Bytes image;
    };
    // Offsets 64 and 68 are the note's name and descriptor sizes. In the wrapping case, offset 64
    // plus size 2^64 - 33 overflows to 31, which would pass a plain comparison of the sum with the
    // file size.
    const Case cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"header cut short", damaged([](Bytes& b) { b.resize(20); })},
        {"section table cut off", damaged([](Bytes& b) { b.resize(b.size() - 10); })},
        {"big-endian", damaged([](Bytes& b) { b[5] = 2; })},
        {"unknown class", damaged([](Bytes& b) { b[4] = 9; })},
        {"section table far past the end", damaged([](Bytes& b) { Put(b, 40, ~0ull - 8, 8); })},
        {"note offset past the end", damaged([&](Bytes& b) { Put(b, shdr1 + 24, 1u << 30, 8); })},
        {"note size wraps the offset", damaged([&](Bytes& b) { Put(b, shdr1 + 32, ~0ull - 32, 8); })},
        {"entry size too small", damaged([](Bytes& b) { Put(b, 58, 16, 2); })},
        {"huge extended section count", damaged([](Bytes& b) {
             // A section count of 0 tells the reader to take the real count from the size field of
             // section 0, which lies at 96 + 32 = 128 and gets the largest 64-bit value.
             Put(b, 60, 0, 2);
             Put(b, b.size() - 128 + 32, ~0ull, 8);
         })},
        {"name size beyond the note", damaged([](Bytes& b) { Put(b, 64, 0xffffffff, 4); })},
        {"descriptor size beyond the note", damaged([](Bytes& b) { Put(b, 68, 0xfffffff0, 4); })},
        {"descriptor too short", Image(Note("ORV", kVersionNoteType, {1, 7}))},
        {"other owner", Image(Note("ORW", kVersionNoteType, {1, 7, 3, 9}))},
        {"other type", Image(Note("ORV", kVersionNoteType + 1, {1, 7, 3, 9}))},
        {"no notes at all", Image({}, true, false, false)},
    };
    for (const auto& c : cases) EXPECT_FALSE(ReadVersionNote(Write(c.image))) << c.what;
    EXPECT_FALSE(ReadVersionNote((dir_ / "missing").string()));
    // On Linux a directory can be opened for reading although reads from it fail, so this differs
    // from the missing file.
    EXPECT_FALSE(ReadVersionNote(dir_.string()));
}

}  // namespace
}  // namespace Orv::Middleware::Platform
