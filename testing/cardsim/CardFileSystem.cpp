// File commands of the simulated card. Status words as an ISO/IEC 7816-4 card answers them: 6A82 for a file
// that is not there, 6B00 for an offset at or past the end, 6282 with the bytes that remain when fewer than
// Le do, 6986 when no transparent EF is selected for a binary command.
#include "testing/cardsim/CardFileSystem.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "testing/cardsim/AccessRules.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

constexpr std::uint16_t kWrongOffset = 0x6B00;
constexpr std::uint16_t kNotEnoughSpace = 0x6A84;
constexpr std::uint16_t kFileExists = 0x6A89;
constexpr std::uint16_t kLcInconsistent = 0x6A87;
constexpr std::uint16_t kIncompatibleStructure = 0x6981;
constexpr std::uint16_t kNoCurrentEf = 0x6986;

// The selected file as identifiers below the master file; empty: the master file itself.
struct CurrentFile {
    std::vector<std::uint16_t> path;
};

ResponseApdu Status(std::uint16_t sw) { return {{}, sw}; }

std::uint16_t FileId(ByteSpan bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

CardFile* Resolve(CardFile& masterFile, const std::vector<std::uint16_t>& path) {
    CardFile* file = &masterFile;
    for (std::uint16_t id : path) {
        file = file->IsDedicated() ? file->Child(id) : nullptr;
        if (file == nullptr) return nullptr;
    }
    return file;
}

// The current DF: the selected file when it is one, else the DF that holds the selected EF.
std::vector<std::uint16_t> CurrentDfPath(CardFile& masterFile, const std::vector<std::uint16_t>& current) {
    CardFile* file = Resolve(masterFile, current);
    if (file == nullptr) return {};  // the tree was changed under the selection: start over at the MF
    if (file->IsDedicated() || current.empty()) return current;
    return {current.begin(), current.end() - 1};
}

struct Element {
    std::uint8_t tag;
    ByteSpan value;
};

// One level of BER-TLV with one-byte tags and lengths up to 82 HH LL; nothing when the bytes do not parse.
std::optional<std::vector<Element>> ParseElements(ByteSpan data) {
    std::vector<Element> elements;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::uint8_t tag = data[i++];
        if ((tag & 0x1F) == 0x1F || i >= data.size()) return std::nullopt;
        std::size_t length = data[i++];
        if (length == 0x81 || length == 0x82) {
            const std::size_t bytes = length & 0x0F;
            if (data.size() - i < bytes) return std::nullopt;
            length = bytes == 1 ? data[i] : static_cast<std::size_t>(data[i] << 8 | data[i + 1]);
            i += bytes;
        } else if (length >= 0x80) {
            return std::nullopt;
        }
        if (data.size() - i < length) return std::nullopt;
        elements.push_back({tag, data.subspan(i, length)});
        i += length;
    }
    return elements;
}

const Element* FindElement(const std::vector<Element>& elements, std::uint8_t tag) {
    auto found =
        std::find_if(elements.begin(), elements.end(), [tag](const Element& e) { return e.tag == tag; });
    return found == elements.end() ? nullptr : &*found;
}

class FileSystem {
public:
    FileSystem(SimulatedCard& card, const CommandApdu& command)
        : card_(card), command_(command), selection_(card.Session<CurrentFile>()) {}

    ResponseApdu Select() {
        CardFile* masterFile = MasterFile();
        if (masterFile == nullptr) return Status(StatusWord::kFileNotFound);
        const std::uint8_t p2 = command_.p2;
        if (p2 != 0x00 && p2 != 0x04 && p2 != 0x0C) return Status(StatusWord::kWrongP1P2);
        const Bytes& data = command_.data;

        std::vector<std::uint16_t> target;
        switch (command_.p1) {
            case 0x00: {  // MF, or a file of the current DF (or the current DF itself) by identifier
                if (data.empty()) break;
                if (data.size() != 2) return Status(kLcInconsistent);
                const std::uint16_t id = FileId(data);
                if (id == CardFiles::kMasterFileId) break;
                target = CurrentDfPath(*masterFile, selection_.path);
                if (!target.empty() && target.back() == id) break;
                target.push_back(id);
                break;
            }
            case 0x08:  // path from the MF, without the MF's identifier
            case 0x09:  // path from the current DF
                if (data.empty() || data.size() % 2 != 0) return Status(kLcInconsistent);
                if (command_.p1 == 0x09) target = CurrentDfPath(*masterFile, selection_.path);
                for (std::size_t i = 0; i < data.size(); i += 2)
                    target.push_back(FileId(ByteSpan(data).subspan(i)));
                break;
            default:
                return Status(StatusWord::kWrongP1P2);
        }
        CardFile* file = Resolve(*masterFile, target);
        if (file == nullptr) return Status(StatusWord::kFileNotFound);  // the selection stays where it was
        selection_.path = std::move(target);
        if (p2 == 0x0C) return Status(StatusWord::kOk);
        return {CardFiles::ControlParameters(*file), StatusWord::kOk};
    }

    ResponseApdu ReadBinary() {
        std::size_t offset = 0;
        CardFile* file = nullptr;
        if (auto refused = AddressEf(file, offset)) return *refused;
        if (!command_.le) return Status(StatusWord::kWrongLength);
        if (!Grants(card_, command_, file->accessRules, AccessMode::kReadBinary))
            return Status(kSecurityStatusNotSatisfied);
        const Bytes& content = file->content;
        if (offset >= content.size()) return Status(kWrongOffset);
        const std::size_t wanted = command_.ExpectedLength();
        const std::size_t count = std::min(wanted, content.size() - offset);
        const auto first = content.begin() + static_cast<std::ptrdiff_t>(offset);
        return {Bytes(first, first + static_cast<std::ptrdiff_t>(count)),
                count < wanted ? StatusWord::kEndOfData : StatusWord::kOk};
    }

    ResponseApdu UpdateBinary() {
        std::size_t offset = 0;
        CardFile* file = nullptr;
        if (auto refused = AddressEf(file, offset)) return *refused;
        const Bytes& data = command_.data;
        if (data.empty()) return Status(StatusWord::kWrongLength);
        if (!Grants(card_, command_, file->accessRules, AccessMode::kUpdateBinary))
            return Status(kSecurityStatusNotSatisfied);
        Bytes& content = file->content;
        if (offset > content.size()) return Status(kWrongOffset);
        // Files keep the size they were created with.
        if (data.size() > content.size() - offset) return Status(kNotEnoughSpace);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
        return Status(StatusWord::kOk);
    }

    // The new file goes into the current DF and becomes the current file.
    ResponseApdu CreateFile() {
        CardFile* masterFile = MasterFile();
        if (masterFile == nullptr) return Status(kNoCurrentEf);
        if (command_.p1 != 0x00 || command_.p2 != 0x00) return Status(StatusWord::kWrongP1P2);
        const auto outer = ParseElements(command_.data);
        if (!outer || outer->size() != 1 || outer->front().tag != 0x62) return Status(StatusWord::kWrongData);
        const auto fcp = ParseElements(outer->front().value);
        if (!fcp) return Status(StatusWord::kWrongData);

        const Element* descriptor = FindElement(*fcp, 0x82);
        const Element* id = FindElement(*fcp, 0x83);
        if (descriptor == nullptr || descriptor->value.empty() || id == nullptr || id->value.size() != 2)
            return Status(StatusWord::kWrongData);
        CardFile file;
        file.id = FileId(id->value);
        file.descriptor.assign(descriptor->value.begin(), descriptor->value.end());
        if (!file.IsDedicated() && !file.IsTransparent()) return Status(StatusWord::kFunctionNotSupported);
        if (const Element* size = FindElement(*fcp, 0x80); size != nullptr && !file.IsDedicated()) {
            if (size->value.empty() || size->value.size() > 2) return Status(StatusWord::kWrongData);
            file.content.assign(size->value.size() == 1 ? size->value[0] : FileId(size->value), 0x00);
        }
        if (const Element* sfi = FindElement(*fcp, 0x88); sfi != nullptr) {
            if (sfi->value.size() > 1) return Status(StatusWord::kWrongData);
            file.shortFileId = sfi->value.empty() ? 0 : sfi->value[0];
        }
        if (const Element* security = FindElement(*fcp, 0xA1); security != nullptr) {
            const auto rules = ParseElements(security->value);
            if (!rules) return Status(StatusWord::kWrongData);
            if (const Element* compact = FindElement(*rules, 0x8C); compact != nullptr)
                file.accessRules.assign(compact->value.begin(), compact->value.end());
        }

        std::vector<std::uint16_t> dfPath = CurrentDfPath(*masterFile, selection_.path);
        CardFile* df = Resolve(*masterFile, dfPath);
        if (file.id == CardFiles::kMasterFileId || df->Child(file.id) != nullptr ||
            (!dfPath.empty() && dfPath.back() == file.id))
            return Status(kFileExists);
        if (!Grants(card_, command_, df->accessRules,
                    file.IsDedicated() ? AccessMode::kCreateDf : AccessMode::kCreateEf))
            return Status(kSecurityStatusNotSatisfied);
        df->children.push_back(std::move(file));
        dfPath.push_back(df->children.back().id);
        selection_.path = std::move(dfPath);
        return Status(StatusWord::kOk);
    }

    // Deletes the current file (or, with a file identifier as data, that file of the current DF) and whatever
    // it holds; its DF becomes the current file.
    ResponseApdu DeleteFile() {
        CardFile* masterFile = MasterFile();
        if (masterFile == nullptr) return Status(kNoCurrentEf);
        if (command_.p1 != 0x00 || command_.p2 != 0x00) return Status(StatusWord::kWrongP1P2);
        std::vector<std::uint16_t> target;
        if (command_.data.empty()) {
            target = selection_.path;
            if (Resolve(*masterFile, target) == nullptr) return Status(StatusWord::kFileNotFound);
        } else if (command_.data.size() == 2) {
            target = CurrentDfPath(*masterFile, selection_.path);
            target.push_back(FileId(command_.data));
        } else {
            return Status(kLcInconsistent);
        }
        if (target.empty()) return Status(StatusWord::kConditionsNotSatisfied);  // the MF stays
        const std::uint16_t id = target.back();
        target.pop_back();
        CardFile* parent = Resolve(*masterFile, target);
        auto& siblings = parent->children;
        auto found =
            std::find_if(siblings.begin(), siblings.end(), [id](const CardFile& f) { return f.id == id; });
        if (found == siblings.end()) return Status(StatusWord::kFileNotFound);
        if (!Grants(card_, command_, found->accessRules, AccessMode::kDeleteSelf))
            return Status(kSecurityStatusNotSatisfied);
        siblings.erase(found);
        selection_.path = std::move(target);
        return Status(StatusWord::kOk);
    }

private:
    CardFile* MasterFile() {
        auto& masterFile = card_.Profile().masterFile;
        return masterFile ? &*masterFile : nullptr;
    }

    // The transparent EF a binary command works on and its offset (P1 P2, 15 bits). Addressing by short file
    // identifier (bit 8 of P1) is not offered.
    std::optional<ResponseApdu> AddressEf(CardFile*& file, std::size_t& offset) {
        if ((command_.p1 & 0x80) != 0) return Status(StatusWord::kFunctionNotSupported);
        CardFile* masterFile = MasterFile();
        file = masterFile == nullptr ? nullptr : Resolve(*masterFile, selection_.path);
        if (file == nullptr || file->IsDedicated()) return Status(kNoCurrentEf);
        if (!file->IsTransparent()) return Status(kIncompatibleStructure);
        offset = static_cast<std::size_t>(command_.p1 << 8 | command_.p2);
        return std::nullopt;
    }

    SimulatedCard& card_;
    const CommandApdu& command_;
    CurrentFile& selection_;
};

template <ResponseApdu (FileSystem::*Command)()>
CommandHandler Handler() {
    return [](SimulatedCard& card, const CommandApdu& command) {
        return (FileSystem(card, command).*Command)();
    };
}

}  // namespace

void InstallFileSystem(SimulatedCard& card) {
    card.Register(CommandClass::Interindustry, 0xA4, Handler<&FileSystem::Select>());
    card.Register(CommandClass::Interindustry, 0xB0, Handler<&FileSystem::ReadBinary>());
    card.Register(CommandClass::Interindustry, 0xD6, Handler<&FileSystem::UpdateBinary>());
    card.Register(CommandClass::Interindustry, 0xE0, Handler<&FileSystem::CreateFile>());
    card.Register(CommandClass::Interindustry, 0xE4, Handler<&FileSystem::DeleteFile>());
}

}  // namespace Orv::CardSim
