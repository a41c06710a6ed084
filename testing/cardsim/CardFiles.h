// The files a simulated card holds: an ISO/IEC 7816-4 tree of dedicated files (the master file 3F00 at the
// root) and transparent elementary files, with what their control parameters report. Profile data: it lives
// in CardProfile and survives resets; the commands that work on it are in CardFileSystem.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim {

struct CardFile {
    std::uint16_t id = 0;
    // FCP element 82: the file descriptor byte first (01 transparent working EF, 38 DF), then any further
    // bytes the card reports in that element (a data coding byte, say).
    Bytes descriptor{0x01};
    std::uint8_t shortFileId =
        0;                // reported in FCP element 88 as given; 0: the file has none and 88 is left out
    Bytes accessRules{};  // compact form, reported in A1/8C (left out when empty); not enforced
    Bytes content{};      // a transparent EF's bytes; the file's size is their number
    std::vector<CardFile> children{};  // a DF's files

    bool IsDedicated() const;
    bool IsTransparent() const;  // a transparent elementary file, the only kind READ and UPDATE BINARY reach
    CardFile* Child(std::uint16_t fileId);
};

namespace CardFiles {

inline constexpr std::uint16_t kMasterFileId = 0x3F00;
inline constexpr std::uint8_t kDedicatedDescriptor = 0x38;

CardFile MasterFile(std::vector<CardFile> children, Bytes accessRules = {});
CardFile Dedicated(std::uint16_t id, std::vector<CardFile> children, Bytes accessRules = {});
// A transparent EF exactly as large as its content.
CardFile Elementary(std::uint16_t id, Bytes content, std::uint8_t shortFileId = 0, Bytes accessRules = {});
// A transparent EF of the given size whose content was written from its start; the rest is 00.
CardFile Allocated(std::uint16_t id, std::size_t size, const Bytes& content, std::uint8_t shortFileId = 0,
                   Bytes accessRules = {});

// One BER-TLV element with a one-byte tag, the length in its shortest form (up to 82 HH LL).
Bytes Element(std::uint8_t tag, ByteSpan value);

// The file at a path of file identifiers below the master file (two bytes each); nullptr when there is none.
CardFile* Find(CardFile& masterFile, ByteSpan path);

// The control parameters a SELECT answers for the file: 62 { 80 size (EFs), 82 descriptor, 83 identifier,
// 88 SFI (when set), A1 { 8C rules } (when set) }.
Bytes ControlParameters(const CardFile& file);

}  // namespace CardFiles
}  // namespace Orv::CardSim
