// The root applet's commands and the card manager's DELETE, INSTALL, LOAD and STORE DATA.
#include "terminal/card/ChipCommands.h"

#include <atomic>
#include <string_view>

#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"

namespace Orv::Middleware::Terminal {

namespace {

// Turns hex keys, addresses and AIDs into the byte layouts of chip and card manager commands and
// sends them in a fixed order. InitializeChip runs the whole chip phase, from selecting the root
// applet to the optional fuse, and undoes nothing when a step throws. For applets the caller sets
// the order: DeleteLoadedApplet clears leftovers, LoadAppletPackage brings in each package, and
// InstallAndMakeSelectable then creates the instance. Besides the logger, the only state kept
// between calls is the LOAD block size.
constexpr std::size_t KeyHexDigits = 32;
constexpr std::size_t MinimumAidSize = 4;
constexpr std::size_t AddressSize = 3;
constexpr std::uint8_t LoadFileTag = 0xC4;
constexpr std::uint8_t LastBlock = 0x80;
constexpr std::size_t MaxBlocks = 256;  // P2 numbers the blocks in one byte
constexpr std::uint8_t AidTag = 0x4F;
constexpr std::uint8_t WithRelatedObjects = 0x80;

Logger* Log() {
    static Logger* const log = LogManager::Instance().GetLogger("Terminal");
    return log;
}

// Returns nothing: callers rely on Execute throwing when the card refuses, so reaching the next
// statement means that the command was accepted.
void Send(Card& card, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
          ByteVector data = {}) {
    card.Execute(ApduCommand(cla, ins, p1, p2, std::move(data), 0x00));
}

// The length takes one byte, so a value above 255 bytes is refused; a cast alone would cut 256
// down to 00 and shift every field after it. An empty value is written as a single 00, which keeps
// its place in the list.
void AppendLengthValue(ByteVector& out, const ByteVector& value) {
    if (value.size() > 0xFF) throw TerminalException(TerminalError::InvalidArgument, "Invalid install data.");
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Writes the first byte of a hex text at one address and the rest at the next; nothing for an empty text.
void WriteSplit(Card& card, const std::string& hex, const char* firstAddress, const char* restAddress,
                const char* logLine) {
    // An empty text means that the chip keeps the value it has.
    if (hex.empty()) return;
    const ByteVector bytes = StringToBytes(hex, Encoding::Hex);
    // The text 3B6500, for example, puts 3B at the first address and 65 00 from the rest address
    // on.
    WriteChipMemory(card, StringToBytes(firstAddress, Encoding::Hex),
                    ByteVector(bytes.begin(), bytes.begin() + 1));
    WriteChipMemory(card, StringToBytes(restAddress, Encoding::Hex),
                    ByteVector(bytes.begin() + 1, bytes.end()));
    Log()->Write(LogLevel::Informational, logLine);
}

}  // namespace

void SelectRootApplet(Card& card, const ByteVector& transportKey) {
    // The key stands where a SELECT by name (P1 04) carries an AID, so it is held to the minimum
    // length of an AID; no upper limit is checked here.
    if (transportKey.size() < MinimumAidSize)
        throw TerminalException(TerminalError::InvalidArgument, "Invalid aid size.");
    Send(card, 0x00, 0xA4, 0x04, 0x00, transportKey);
}

void BootChip(Card& card) { Send(card, 0x00, 0xF0, 0x00, 0x00); }

void WriteChipMemory(Card& card, const ByteVector& address, const ByteVector& data) {
    if (address.size() != AddressSize)
        throw TerminalException(TerminalError::InvalidArgument, "Invalid address.");
    // The address has no field of its own: its first byte becomes the class byte and the other two
    // become P1 and P2. C005B6 thus gives the header C0 D6 05 B6.
    Send(card, address[0], 0xD6, address[1], address[2], data);
}

void ProtectChip(Card& card) { Send(card, 0x00, 0x10, 0x00, 0x00); }

void FuseChip(Card& card) { Send(card, 0x00, 0x00, 0x00, 0x00); }

// Only builds the commands and sends none, so a file that does not fit is refused before the first
// block is on its way.
std::vector<ApduCommand> BuildLoadCommands(const ByteVector& loadFile, std::size_t blockSize) {
    if (blockSize == 0) throw TerminalException(TerminalError::InvalidArgument, "Invalid block size.");
    // The longest length form written below has two bytes, which ends at 65535.
    if (loadFile.size() > 0xFFFF)
        throw TerminalException(TerminalError::InvalidArgument, "CAP file too large.");
    ByteVector tagged{LoadFileTag};
    const std::size_t length = loadFile.size();
    // BER length in its shortest form: 100 bytes give 64, 200 give 81 C8, and 300 give 82 01 2C.
    if (length < 0x80) {
        tagged.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        tagged.insert(tagged.end(), {0x81, static_cast<std::uint8_t>(length)});
    } else {
        tagged.insert(tagged.end(),
                      {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    }
    tagged.insert(tagged.end(), loadFile.begin(), loadFile.end());

    // Rounds up, with the tag and length counted in. A file of 300 bytes becomes 304 with C4 82 01
    // 2C, so blocks of 255 bytes give (304 + 254) / 255 = 2, one of 255 bytes and one of 49. An
    // empty file still gives one block, C4 00.
    const std::size_t blocks = (tagged.size() + blockSize - 1) / blockSize;
    if (blocks > MaxBlocks) throw TerminalException(TerminalError::InvalidArgument, "CAP file too large.");
    std::vector<ApduCommand> commands;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t start = block * blockSize;
        // The last block is mostly shorter than the others; without the minimum its end would run
        // past the buffer.
        const std::size_t end = std::min(start + blockSize, tagged.size());
        // The limit of 256 blocks keeps the index within 0 to 255, so the cast to P2 loses
        // nothing.
        commands.emplace_back(0x80, 0xE8, block + 1 == blocks ? LastBlock : 0x00,
                              static_cast<std::uint8_t>(block),
                              ByteVector(tagged.begin() + static_cast<std::ptrdiff_t>(start),
                                         tagged.begin() + static_cast<std::ptrdiff_t>(end)),
                              0x00);
    }
    return commands;
}

void LoadAppletPackage(Card& card, const std::string& capFilePath, const std::string& packageAid) {
    // Must stay ahead of the INSTALL, so that an unreadable file leaves the card untouched.
    const ByteVector loadFile = ReadCapFile(capFilePath);
    ByteVector data;
    AppendLengthValue(data, StringToBytes(packageAid, Encoding::Hex));
    AppendLengthValue(data, StringToBytes(CardManagerSecurityDomainAid, Encoding::Hex));
    data.insert(data.end(), {0x00, 0x00, 0x00});  // no hash, load parameters or load token
    Send(card, 0x80, 0xE6, 0x02, 0x00, std::move(data));

    // The first load of the process fixes the block size for every later one.
    static std::atomic<std::size_t> blockSize{0};
    std::size_t expected = 0;
    // The exchange succeeds only while the stored size is still 0. Later calls, and threads that
    // lose the race, leave it alone and load the value already there, so all loads cut their
    // blocks alike.
    blockSize.compare_exchange_strong(expected, card.GetMaxDataSize());
    // The whole list is built before the first LOAD goes out. An exception from one block ends the
    // loop, and the remaining blocks are not sent.
    for (const ApduCommand& command : BuildLoadCommands(loadFile, blockSize.load())) card.Execute(command);
}

// An absent AID is an ordinary result here, not an error, which lets a caller delete without
// asking first what the card holds.
bool DeleteCardContent(Card& card, const ByteVector& aid, bool withRelatedObjects) {
    ByteVector data{AidTag};
    AppendLengthValue(data, aid);
    try {
        Send(card, 0x80, 0xE4, 0x00, withRelatedObjects ? WithRelatedObjects : 0x00, std::move(data));
    } catch (const TerminalException& e) {
        // The card manager's answers to a DELETE of an AID it does not hold.
        if (IsNotOnCard(e)) return false;
        // Passes on the same exception, so the caller can still judge its code and status word.
        throw;
    }
    return true;
}

void DeleteLoadedApplet(Card& card, const std::string& instanceAid,
                        const std::vector<std::string>& packageAidsInLoadOrder) {
    // The instance goes first because it is built on the packages. This DELETE does not ask for
    // related objects, so each part has to be named and removed by itself.
    const bool instanceDeleted = DeleteCardContent(card, StringToBytes(instanceAid, Encoding::Hex));
    std::size_t packagesDeleted = 0;
    // With the load order A, B, where B imports A, this deletes B and then A. Packages that are
    // absent do not stop the loop, but any other failure leaves it at once and the packages still
    // to come stay on the card.
    for (auto package = packageAidsInLoadOrder.rbegin(); package != packageAidsInLoadOrder.rend();
         ++package) {
        if (DeleteCardContent(card, StringToBytes(*package, Encoding::Hex))) ++packagesDeleted;
    }
    // A card that held nothing of the applet leaves no line in the log.
    if (instanceDeleted || packagesDeleted > 0) {
        Log()->Write(LogLevel::Informational,
                     "Removed what an earlier load left: " +
                         std::string(instanceDeleted ? "the applet instance and " : "") +
                         std::to_string(packagesDeleted) + " package(s)");
    }
}

// The card tells the six fields apart by position alone, so their order is fixed and an empty one
// must still be written.
void SendInstallCommand(Card& card, std::uint8_t p1, const ByteVector& packageAid,
                        const ByteVector& moduleAid, const ByteVector& instanceAid,
                        const ByteVector& privileges, const ByteVector& installParameters,
                        const std::optional<ByteVector>& installToken) {
    ByteVector data;
    AppendLengthValue(data, packageAid);
    AppendLengthValue(data, moduleAid);
    AppendLengthValue(data, instanceAid);
    AppendLengthValue(data, privileges);
    AppendLengthValue(data, installParameters);
    // A missing token becomes an empty value and so the closing 00.
    AppendLengthValue(data, installToken.value_or(ByteVector{}));
    Send(card, 0x80, 0xE6, p1, 0x00, std::move(data));
}

void SendFinalStoreData(Card& card) {
    // P1 80 marks the last STORE DATA. The lengths inside are written by hand: 04 counts DF 33 01
    // FF, and 01 counts the FF, so both must follow any change of the data.
    Send(card, 0x80, 0xE2, 0x80, 0x00, {0x00, 0x70, 0x04, 0xDF, 0x33, 0x01, 0xFF});
}

// Mind the order of the four optional texts, which share one type: the parameters name the
// historical bytes before the IO bytes, while the writes below run the other way round. All keys
// are checked before the first command, so a missing or wrongly sized one leaves the chip
// untouched.
void CardManager::InitializeChip(const std::string& transportKey, const std::string& key1,
                                 const std::string& key2, const std::string& key3,
                                 const std::string& coldHistoricalBytes,
                                 const std::string& warmHistoricalBytes, const std::string& coldIoBytes,
                                 const std::string& warmIoBytes, bool fuse) {
    Log()->Write(LogLevel::Informational, "Initializing Chip...");
    if (transportKey.empty() || key1.empty() || key2.empty() || key3.empty())
        throw TerminalException(TerminalError::InvalidArgument, "All required parameters not sent");
    for (const std::string* key : {&key1, &key2, &key3}) {
        // 32 hex digits are 16 key bytes. The transport key is not held to this size;
        // SelectRootApplet checks its length.
        if (key->size() != KeyHexDigits)
            throw TerminalException(TerminalError::InvalidArgument, "Wrong key size");
    }
    Card& card = *GetCard();

    // The temporary holding the key lives until the end of this statement, so the reference passed
    // on stays valid for the whole SELECT.
    SelectRootApplet(card, SecretBytes(StringToBytes(transportKey, Encoding::Hex)).Get());
    Log()->Write(LogLevel::Informational, "Root applet selected");
    BootChip(card);
    Log()->Write(LogLevel::Informational, "Boot successful");

    const std::pair<const std::string*, const char*> keys[] = {{&key1, ChipAddress::CardManagerKey1},
                                                               {&key2, ChipAddress::CardManagerKey2},
                                                               {&key3, ChipAddress::CardManagerKey3}};
    for (const auto& [key, address] : keys) {
        // Declared inside the loop, so each key's bytes are given up before the next key is
        // converted.
        const SecretBytes bytes(StringToBytes(*key, Encoding::Hex));
        WriteChipMemory(card, StringToBytes(address, Encoding::Hex), bytes.Get());
    }
    Log()->Write(LogLevel::Informational, "Card Manager keys written\n");

    WriteSplit(card, coldIoBytes, ChipAddress::ColdIoFirst, ChipAddress::ColdIoRest, "Cold IO bytes set\n");
    WriteSplit(card, warmIoBytes, ChipAddress::WarmIoFirst, ChipAddress::WarmIoRest, "Warm IO bytes set\n");
    WriteSplit(card, coldHistoricalBytes, ChipAddress::ColdHistoricalFirst, ChipAddress::ColdHistoricalRest,
               "Cold hist. bytes set\n");
    WriteSplit(card, warmHistoricalBytes, ChipAddress::WarmHistoricalFirst, ChipAddress::WarmHistoricalRest,
               "Warm hist. bytes set\n");

    // Stands after the last memory write and before the fuse; a new write to chip memory belongs
    // above it.
    ProtectChip(card);
    Log()->Write(LogLevel::Informational, "Card protected\n");
    if (fuse) {
        // Kept as the very last command because it cannot be taken back: an exception in any
        // earlier step leaves the chip unfused.
        FuseChip(card);
        Log()->Write(LogLevel::Informational, "Card fused\n");
    }
}

void CardManager::InstallAndMakeSelectable(const std::string& packageAid, const std::string& moduleAid,
                                           const std::string& instanceAid) {
    // P1 0C joins install (04) and make selectable (08) in one command. After the three AIDs the
    // data ends with 01 04 for the privileges, 02 C9 00 for the parameters (tag C9 with nothing in
    // it) and 00 for the absent token.
    SendInstallCommand(*GetCard(), 0x0C, StringToBytes(packageAid, Encoding::Hex),
                       StringToBytes(moduleAid, Encoding::Hex), StringToBytes(instanceAid, Encoding::Hex),
                       {0x04}, {0xC9, 0x00});
}

}  // namespace Orv::Middleware::Terminal
