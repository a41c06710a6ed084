// The card's file tree and the control parameters it reports.
#include "testing/cardsim/CardFiles.h"

#include <algorithm>

namespace Orv::CardSim {
namespace {

// Encodes a BER length in its shortest form: 0x7F gives 7F, 200 gives 81 C8, 2048 gives 82 08 00.
// Only the low 16 bits are written, so callers must keep lengths within FFFF.
void AppendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

// The value must not view into out, since appending can reallocate its buffer.
void AppendElement(Bytes& out, std::uint8_t tag, ByteSpan value) {
    out.push_back(tag);
    AppendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes TwoBytes(std::size_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

// The mask drops bit 0x40, so 38 and 78 both count as dedicated; an empty descriptor is neither
// kind.
bool CardFile::IsDedicated() const { return !descriptor.empty() && (descriptor[0] & 0xBF) == 0x38; }

bool CardFile::IsTransparent() const {
    return !descriptor.empty() && !IsDedicated() && (descriptor[0] & 0x80) == 0 &&
           (descriptor[0] & 0x07) == 0x01;
}

// Looks at direct children only and returns the first match. The pointer goes into the vector, so
// adding or removing children can invalidate it.
CardFile* CardFile::Child(std::uint16_t fileId) {
    auto found = std::find_if(children.begin(), children.end(),
                              [fileId](const CardFile& f) { return f.id == fileId; });
    return found == children.end() ? nullptr : &*found;
}

namespace CardFiles {

CardFile MasterFile(std::vector<CardFile> children, Bytes accessRules) {
    return Dedicated(kMasterFileId, std::move(children), std::move(accessRules));
}

CardFile Dedicated(std::uint16_t id, std::vector<CardFile> children, Bytes accessRules) {
    CardFile file;
    file.id = id;
    file.descriptor = {kDedicatedDescriptor};
    file.accessRules = std::move(accessRules);
    file.children = std::move(children);
    return file;
}

// The descriptor keeps its default of 01, which is what makes the file transparent.
CardFile Elementary(std::uint16_t id, Bytes content, std::uint8_t shortFileId, Bytes accessRules) {
    CardFile file;
    file.id = id;
    file.shortFileId = shortFileId;
    file.accessRules = std::move(accessRules);
    file.content = std::move(content);
    return file;
}

CardFile Allocated(std::uint16_t id, std::size_t size, const Bytes& content, std::uint8_t shortFileId,
                   Bytes accessRules) {
    // Taking the larger size keeps the copy below in bounds: content longer than the requested
    // size enlarges the file.
    Bytes bytes(std::max(size, content.size()), 0x00);
    std::copy(content.begin(), content.end(), bytes.begin());
    return Elementary(id, std::move(bytes), shortFileId, std::move(accessRules));
}

// Walks one identifier per step, so CD 00 CD 01 goes through CD00 to CD01. An empty path yields
// the master file itself.
CardFile* Find(CardFile& masterFile, ByteSpan path) {
    if (path.size() % 2 != 0) return nullptr;
    CardFile* file = &masterFile;
    for (std::size_t i = 0; i < path.size(); i += 2) {
        // Identifiers remain but this file is not a DF, so the path leads nowhere.
        if (!file->IsDedicated()) return nullptr;
        file = file->Child(static_cast<std::uint16_t>(path[i] << 8 | path[i + 1]));
        if (file == nullptr) return nullptr;
    }
    return file;
}

Bytes Element(std::uint8_t tag, ByteSpan value) {
    Bytes out;
    AppendElement(out, tag, value);
    return out;
}

// Elements are built inside out because each length precedes its value. A 16-byte file D003 with
// rules 03 FF 00 and no short identifier gives 62 12, then 80 02 00 10, 82 01 01, 83 02 D0 03 and
// A1 05 8C 03 03 FF 00.
Bytes ControlParameters(const CardFile& file) {
    Bytes inner;
    if (!file.IsDedicated()) AppendElement(inner, 0x80, TwoBytes(file.content.size()));
    AppendElement(inner, 0x82, file.descriptor);
    AppendElement(inner, 0x83, TwoBytes(file.id));
    if (file.shortFileId != 0) AppendElement(inner, 0x88, Bytes{file.shortFileId});
    if (!file.accessRules.empty()) {
        Bytes rules;
        AppendElement(rules, 0x8C, file.accessRules);
        AppendElement(inner, 0xA1, rules);
    }
    Bytes fcp;
    AppendElement(fcp, 0x62, inner);
    return fcp;
}

}  // namespace CardFiles
}  // namespace Orv::CardSim
