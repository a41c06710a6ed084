// The blank chip's root applet and card manager on the simulated card.
#include "testing/cardsim/ChipCommands.h"

#include <algorithm>
#include <array>
#include <map>

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

// Takes a blank chip from its root applet through its card manager to a finished card. Selecting
// and booting the root applet opens memory writes, protection and fusing; a reset of a protected
// chip then activates the card manager, which loads packages, installs the applet and accepts the
// STORE DATA. A further reset swaps in the blank profile of the chip's family. Lasting facts live
// in the profile's ChipState, while ChipSession holds the select, the boot and a load in progress,
// so the handlers depend on being called in that order.
constexpr std::uint16_t kChipRefused = 0x6984;

// Writable chip memory: start address and size.
struct Region {
    std::uint32_t start;
    std::size_t size;
};
// Neighbouring entries stay separate regions: C002FA and C002FB touch, yet a write of two bytes at
// C002FA is refused because its region holds one.
constexpr std::array<Region, 11> kRegions = {{
    {0xC005B6, 16},
    {0xC005E6, 16},
    {0xC00616, 16},  // card-manager keys
    {0xC002FA, 1},
    {0xC002FB, 15},  // cold IO bytes
    {0xC0031D, 1},
    {0xC0031E, 15},  // warm IO bytes
    {0xC0030A, 1},
    {0xC0030B, 15},  // cold historical bytes
    {0xC0032D, 1},
    {0xC0032E, 15},  // warm historical bytes
}};
constexpr std::uint32_t kColdHistoricalCount = 0xC0030A;
constexpr std::uint32_t kColdHistoricalRest = 0xC0030B;

// The ATR's interface bytes: TA1 13, TB1 00, TC1 00, TD1 81 (T=1 follows), TD2 31, TA3 FE, TB3 45.
constexpr std::array<std::uint8_t, 7> kInterfaceBytes = {0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45};

// The families a chip's historical bytes name (their sixth byte).
const std::map<std::uint8_t, const char*> kFamilies = {{0x44, "OrvEidCard"},
                                                       {0x01, "NalCorporateCard"},
                                                       {0x02, "OrvEidHealthCard"},
                                                       {0x03, "PevCorporateCard"},
                                                       {0x04, "TovCorporateCard"}};
// Counted from zero without the count byte. In data that still starts with the count, the family
// is at index 6.
constexpr std::size_t kFamilyByte = 5;

// The root applet's state until the next reset, and a load under way.
struct ChipSession {
    bool rootSelected = false;
    bool booted = false;
    // Empty while no load is under way; Load refuses blocks in that state.
    std::optional<Bytes> loadingPackage{};
    std::size_t nextBlock = 0;
    Bytes loadData{};
};

// The profile must hold a chip, as the pointer is followed without a check. OnReset therefore
// tests for one before calling this.
ChipState& Chip(SimulatedCard& card) { return *card.Profile().chip; }

Bytes AidOf(const char* hex) { return *FromHex(hex); }

// Reads length-value fields one after the other; nothing when the data run short or are left over.
std::optional<std::vector<Bytes>> LengthValues(const Bytes& data, std::size_t count) {
    std::vector<Bytes> fields;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The first test guarantees at least one byte at this position, so the subtraction in the
        // second cannot wrap. For two fields, 02 AA BB 00 gives AA BB and an empty field.
        if (at >= data.size() || data[at] > data.size() - at - 1) return std::nullopt;
        fields.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                            data.begin() + static_cast<std::ptrdiff_t>(at + 1 + data[at]));
        at += 1 + data[at];
    }
    if (at != data.size()) return std::nullopt;
    return fields;
}

ResponseApdu SelectRootApplet(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x04 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    ChipState& chip = Chip(card);
    if (chip.isFused || command.data != chip.transportKey) return {{}, kChipRefused};
    // A new select starts from a fresh session, which also forgets an earlier boot and any load in
    // progress.
    card.Session<ChipSession>() = ChipSession{};
    card.Session<ChipSession>().rootSelected = true;
    return {{}, StatusWord::kOk};
}

ResponseApdu Boot(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    ChipSession& session = card.Session<ChipSession>();
    // The fused state is tested again because a chip can be fused after its root applet was
    // selected, and rootSelected stays set until the session is replaced.
    if (!session.rootSelected || Chip(card).isFused) return {{}, StatusWord::kConditionsNotSatisfied};
    session.booted = true;
    return {{}, StatusWord::kOk};
}

ResponseApdu WriteMemory(SimulatedCard& card, const CommandApdu& command) {
    if (!card.Session<ChipSession>().booted) return {{}, kChipRefused};
    // The class byte carries the top address byte: CLA C0, P1 05, P2 B6 address C005B6.
    const std::uint32_t address =
        (std::uint32_t{command.cla} << 16) | (std::uint32_t{command.p1} << 8) | command.p2;
    for (const Region& region : kRegions) {
        // A write may start inside a region but must end within it. At C005BA, four bytes into the
        // region at C005B6, up to 12 bytes fit. The address is known to lie below the region's
        // end, so the subtraction does not wrap.
        if (address >= region.start && address < region.start + region.size &&
            command.data.size() <= region.start + region.size - address) {
            // Data are filed under the exact address written, and a second write there replaces
            // them. OnReset looks up the start addresses of the historical bytes, so a write
            // further inside that region is not seen there.
            Chip(card).memory[address] = command.data;
            return {{}, StatusWord::kOk};
        }
    }
    return {{}, kChipRefused};
}

ResponseApdu Protect(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (!card.Session<ChipSession>().booted) return {{}, StatusWord::kConditionsNotSatisfied};
    // Only sets the flag; OnReset acts on it, so the current session goes on with the root applet.
    Chip(card).isProtected = true;
    return {{}, StatusWord::kOk};
}

ResponseApdu Fuse(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (!card.Session<ChipSession>().booted) return {{}, StatusWord::kConditionsNotSatisfied};
    Chip(card).isFused = true;
    return {{}, StatusWord::kOk};
}

ResponseApdu InstallForLoad(SimulatedCard& card, const CommandApdu& command) {
    const auto fields = LengthValues(command.data, 5);
    if (!fields || (*fields)[0].size() < 5 || (*fields)[0].size() > 16 || !(*fields)[2].empty() ||
        !(*fields)[3].empty() || !(*fields)[4].empty())
        return {{}, StatusWord::kWrongData};
    if (!(*fields)[1].empty() && (*fields)[1] != AidOf("A000000151000000"))
        return {{}, StatusWord::kReferenceNotFound};
    if (Chip(card).packages.count((*fields)[0]) != 0) return {{}, StatusWord::kConditionsNotSatisfied};
    ChipSession& session = card.Session<ChipSession>();
    // A repeated INSTALL replaces a load in progress and starts again at block 0. The package
    // itself is recorded only once Load has accepted its last block.
    session.loadingPackage = (*fields)[0];
    session.nextBlock = 0;
    session.loadData.clear();
    return {{}, StatusWord::kOk};
}

// C4 with its BER length around a load file whose Header component names the package.
bool IsLoadFileOf(const Bytes& whole, const Bytes& package) {
    if (whole.size() < 2 || whole[0] != 0xC4) return false;
    std::size_t length = 0;
    std::size_t at = 2;
    if (whole[1] < 0x80) {
        length = whole[1];
    } else if (whole[1] == 0x81 && whole.size() >= 3) {
        length = whole[2];
        at = 3;
    } else if (whole[1] == 0x82 && whole.size() >= 4) {
        // Two length bytes, high byte first: C4 82 01 2C announces 300 bytes that start at offset
        // 4.
        length = (std::size_t{whole[2]} << 8) | whole[3];
        at = 4;
    } else {
        return false;
    }
    // The length must cover the rest exactly, so both missing and trailing bytes are refused.
    if (whole.size() - at != length) return false;
    // Header component: tag 01, size (2), magic DECAFFED, minor, major, flags, then the package's minor,
    // major, AID length and AID.
    const Bytes header(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end());
    // Offset of the AID length: tag 1, size 2, magic 4, two version bytes, flags 1 and two package
    // version bytes add up to 12.
    constexpr std::size_t kAidLength = 12;
    // More than 12 bytes are required first, so that the magic and the AID length read below lie
    // inside the data.
    if (header.size() <= kAidLength || header[0] != 0x01) return false;
    if (!(header[3] == 0xDE && header[4] == 0xCA && header[5] == 0xFF && header[6] == 0xED)) return false;
    const std::size_t aidLength = header[kAidLength];
    if (header.size() < kAidLength + 1 + aidLength) return false;
    return Bytes(header.begin() + kAidLength + 1,
                 header.begin() + static_cast<std::ptrdiff_t>(kAidLength + 1 + aidLength)) == package;
}

ResponseApdu Load(SimulatedCard& card, const CommandApdu& command) {
    ChipSession& session = card.Session<ChipSession>();
    if (!session.loadingPackage) return {{}, StatusWord::kConditionsNotSatisfied};
    // The counter runs on past 255 while P2 has one byte, so block 256 is expected with P2 00.
    if (command.p2 != session.nextBlock % 256 || (command.p1 != 0x00 && command.p1 != 0x80)) {
        session.loadingPackage.reset();  // a block out of order ends the load
        return {{}, StatusWord::kWrongP1P2};
    }
    session.loadData.insert(session.loadData.end(), command.data.begin(), command.data.end());
    ++session.nextBlock;
    if (command.p1 != 0x80) return {{}, StatusWord::kOk};
    // Name and data are taken out before the load state is cleared, so the load is over whether or
    // not the file is accepted. The buffer is cleared explicitly because a moved-from vector has
    // no guaranteed content.
    const Bytes package = *session.loadingPackage;
    const Bytes whole = std::move(session.loadData);
    session.loadingPackage.reset();
    session.loadData.clear();
    if (!IsLoadFileOf(whole, package)) return {{}, StatusWord::kWrongData};
    // IsLoadFileOf has already accepted the length form, so what is neither short nor 81 must be
    // 82 with four leading bytes. The package is stored without them.
    const std::size_t tagLength = whole[1] < 0x80 ? 2 : (whole[1] == 0x81 ? 3 : 4);
    Chip(card).packages[package] = Bytes(whole.begin() + static_cast<std::ptrdiff_t>(tagLength), whole.end());
    return {{}, StatusWord::kOk};
}

ResponseApdu InstallAndMakeSelectable(SimulatedCard& card, const CommandApdu& command) {
    const auto fields = LengthValues(command.data, 6);
    // The parameters are tested for emptiness before their first byte is read, and the instance
    // AID must be present because it becomes the name that DELETE looks for.
    if (!fields || (*fields)[2].empty() || (*fields)[4].empty() || (*fields)[4][0] != 0xC9)
        return {{}, StatusWord::kWrongData};
    ChipState& chip = Chip(card);
    const Bytes& package = (*fields)[0];
    if (chip.packages.count(package) == 0) return {{}, StatusWord::kReferenceNotFound};
    // Only this package's instance is recorded. An install from another loaded package is answered
    // 9000 and leaves no trace in the chip.
    if (package == AidOf(ChipPackages::kIasEcc)) {
        for (const char* library : {ChipPackages::kSdoSystem, ChipPackages::kFileSystem, ChipPackages::kUtil})
            if (chip.packages.count(AidOf(library)) == 0) return {{}, StatusWord::kReferenceNotFound};
        if ((*fields)[1] != AidOf(ChipPackages::kIasEccApplet)) return {{}, StatusWord::kReferenceNotFound};
        chip.appletInstance = (*fields)[2];
    }
    return {{}, StatusWord::kOk};
}

ResponseApdu Install(SimulatedCard& card, const CommandApdu& command) {
    if (!Chip(card).cardManagerActive) return {{}, StatusWord::kConditionsNotSatisfied};
    if (command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    // P1 picks the kind of INSTALL. The card manager state was checked above for both, which is
    // why this handler is registered without the CardManagerCommand wrapper.
    if (command.p1 == 0x02) return InstallForLoad(card, command);
    if (command.p1 == 0x0C) return InstallAndMakeSelectable(card, command);
    return {{}, StatusWord::kWrongP1P2};
}

// The IAS-ECC applet's package imports the three library packages; none of them goes while it is loaded.
bool IsImportedByALoadedPackage(const ChipState& chip, const Bytes& package) {
    if (chip.packages.count(AidOf(ChipPackages::kIasEcc)) == 0) return false;
    for (const char* library : {ChipPackages::kSdoSystem, ChipPackages::kFileSystem, ChipPackages::kUtil})
        if (package == AidOf(library)) return true;
    return false;
}

ResponseApdu Delete(SimulatedCard& card, const CommandApdu& command) {
    constexpr std::uint8_t kWithRelatedObjects = 0x80;
    if (command.p1 != 0x00 || (command.p2 != 0x00 && command.p2 != kWithRelatedObjects))
        return {{}, StatusWord::kWrongP1P2};
    const Bytes& data = command.data;
    // The length byte must describe the rest exactly, and an AID has 5 to 16 bytes: 4F 05 needs a
    // total of 7 bytes.
    if (data.size() < 2 || data[0] != 0x4F || data[1] < 5 || data[1] > 16 || data.size() != 2u + data[1])
        return {{}, StatusWord::kWrongData};
    const Bytes aid(data.begin() + 2, data.end());
    ChipState& chip = Chip(card);
    const Bytes deleted{0x00};  // no delete confirmation
    // The instance is looked for before the packages. Dropping its STORE DATA as well keeps the
    // next reset from turning the chip into an applet that is no longer installed.
    if (chip.appletInstance && aid == *chip.appletInstance) {
        chip.appletInstance.reset();
        chip.storeData.clear();
        return {deleted, StatusWord::kOk};
    }
    if (chip.packages.count(aid) == 0) return {{}, StatusWord::kReferenceNotFound};
    if (IsImportedByALoadedPackage(chip, aid)) return {{}, StatusWord::kConditionsNotSatisfied};
    // An installed instance blocks the deletion of its package unless P2 80 asks for related
    // objects; the instance then goes first.
    if (aid == AidOf(ChipPackages::kIasEcc) && chip.appletInstance) {
        if (command.p2 != kWithRelatedObjects) return {{}, StatusWord::kConditionsNotSatisfied};
        chip.appletInstance.reset();
        chip.storeData.clear();
    }
    chip.packages.erase(aid);
    return {deleted, StatusWord::kOk};
}

ResponseApdu StoreData(SimulatedCard& card, const CommandApdu& command) {
    ChipState& chip = Chip(card);
    if (!chip.cardManagerActive || !chip.appletInstance) return {{}, StatusWord::kConditionsNotSatisfied};
    if (command.p1 != 0x80 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (command.data != Bytes{0x00, 0x70, 0x04, 0xDF, 0x33, 0x01, 0xFF}) return {{}, StatusWord::kWrongData};
    // Data that are not empty serve as the mark by which OnReset knows that the applet was made
    // the application.
    chip.storeData = command.data;
    return {{}, StatusWord::kOk};
}

ResponseApdu CardManagerCommand(SimulatedCard& card, const CommandApdu& command,
                                ResponseApdu (*handler)(SimulatedCard&, const CommandApdu&)) {
    // Load and Delete do not check this themselves, so they must be registered through this
    // wrapper.
    if (!Chip(card).cardManagerActive) return {{}, StatusWord::kConditionsNotSatisfied};
    return handler(card, command);
}

// At every reset: a protected chip starts in its card manager with the ATR of its historical bytes; a chip
// whose applet was made its application becomes the blank applet of its family.
void OnReset(SimulatedCard& card) {
    if (!card.Profile().chip) return;
    ChipState& chip = Chip(card);
    if (!chip.isProtected) return;
    Bytes historical;
    // The second part counts only when the count byte was written. Joined, they have the form
    // ChipAtr expects, count first.
    if (auto count = chip.memory.find(kColdHistoricalCount); count != chip.memory.end()) {
        historical = count->second;
        if (auto rest = chip.memory.find(kColdHistoricalRest); rest != chip.memory.end())
            historical.insert(historical.end(), rest->second.begin(), rest->second.end());
    }
    // A malformed count leaves the ATR as it was, yet the card manager still becomes active.
    if (auto atr = ChipAtr(historical)) card.Profile().atr = *atr;
    chip.cardManagerActive = true;
    // With the count byte in front, at least 7 bytes are needed before the family byte at index 6
    // can be read.
    if (!chip.appletInstance || chip.storeData.empty() || historical.size() <= kFamilyByte + 1) return;
    const auto family = kFamilies.find(historical[kFamilyByte + 1]);
    if (family == kFamilies.end()) return;
    CardProfile blank = Profiles::Blank(family->second);
    blank.uid = card.Profile().uid;
    card.Become(std::move(blank));
}

}  // namespace

std::optional<Bytes> ChipAtr(const Bytes& historicalBytes) {
    // The count has to fit the low four bits of T0, so 15 is the limit, and it must match the
    // bytes that follow it.
    if (historicalBytes.empty() || historicalBytes[0] > 15 ||
        historicalBytes.size() != 1u + historicalBytes[0])
        return std::nullopt;
    // TS, T0, the interface bytes, the historical bytes and TCK, laid out in one buffer of the final size.
    Bytes atr(2 + kInterfaceBytes.size() + historicalBytes[0] + 1);
    atr[0] = 0x3B;
    // The high four bits announce TA1, TB1, TC1 and TD1. With 15 historical bytes T0 is FF and the
    // whole ATR has 25 bytes.
    atr[1] = static_cast<std::uint8_t>(0xF0 | historicalBytes[0]);
    const auto historical = std::copy(kInterfaceBytes.begin(), kInterfaceBytes.end(), atr.begin() + 2);
    std::copy(historicalBytes.begin() + 1, historicalBytes.end(), historical);
    std::uint8_t check = 0;
    // TCK is the XOR of everything from T0 up to the byte before it; TS at index 0 stays out.
    for (std::size_t i = 1; i + 1 < atr.size(); ++i) check ^= atr[i];
    atr.back() = check;
    return atr;
}

void RegisterChipCommands(SimulatedCard& card) {
    card.Register(CommandClass::Interindustry, 0xA4, SelectRootApplet);
    card.Register(CommandClass::Interindustry, 0xF0, Boot);
    // Registered as proprietary because the class byte of a memory write is the top byte of a chip
    // address, such as C0.
    card.Register(CommandClass::Proprietary, 0xD6, WriteMemory);
    card.Register(CommandClass::Interindustry, 0x10, Protect);
    card.Register(CommandClass::Interindustry, 0x00, Fuse);
    card.Register(CommandClass::Proprietary, 0xE6, Install);
    card.Register(CommandClass::Proprietary, 0xE8, [](SimulatedCard& c, const CommandApdu& command) {
        return CardManagerCommand(c, command, Load);
    });
    card.Register(CommandClass::Proprietary, 0xE2, StoreData);
    card.Register(CommandClass::Proprietary, 0xE4, [](SimulatedCard& c, const CommandApdu& command) {
        return CardManagerCommand(c, command, Delete);
    });
    card.AddResetHook(OnReset);
}

}  // namespace Orv::CardSim
