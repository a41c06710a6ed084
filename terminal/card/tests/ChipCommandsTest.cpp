// Chip initialisation and applet loading on the wire: the commands recorded from a scripted connection are
// compared with the bytes of the chip's and the card manager's command tables; the CAP files are ZIP archives
// made here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/ChipCommands.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "testing/support/Raised.h"
#include "testing/support/TestCapFiles.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::Answer;
using Testing::Raised;
using Testing::ScriptedConnection;

ByteVector Hex(std::string_view text) { return StringToBytes(text, Encoding::Hex); }

// Flattens a command into the hex string that the tests compare: header, then length and data if
// there are any, then Le. Le is written even when it is zero, so a command without data such as
// 00F00000 comes out as 00F0000000.
std::string Wire(const ApduCommand& c) {
    ByteVector bytes{c.GetCla(), c.GetIns(), c.GetP1(), c.GetP2()};
    if (!c.GetData().empty()) {
        // The length is a single byte, which holds for data of up to 255 bytes; longer data would
        // show a wrapped length.
        bytes.push_back(static_cast<std::uint8_t>(c.GetData().size()));
        bytes.insert(bytes.end(), c.GetData().begin(), c.GetData().end());
    }
    bytes.push_back(c.GetLe());
    return BytesToString(bytes, Encoding::Hex);
}

// Each key is 32 digits, that is 16 bytes, the size InitializeChip demands. The four values differ
// so that a swapped key shows up in the recorded commands.
constexpr char kTransportKey[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kKey1[] = "404142434445464748494A4B4C4D4E4F";
constexpr char kKey2[] = "505152535455565758595A5B5C5D5E5F";
constexpr char kKey3[] = "606162636465666768696A6B6C6D6E6F";
// The leading 0F counts the 15 bytes after it. The chip phase writes that first byte and the rest
// with two separate commands.
constexpr char kHistorical[] = "0F0031B9640444ECC173940180829000";

// Gives each test a real Card and CardManager on top of a scripted connection, plus a temporary
// folder for CAP files. The connection comes first because the card is built from it, and the
// manager comes last because it keeps to the card's address. With an empty script every command is
// answered with 9000.
struct ChipCommandsTest : ::testing::Test {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    Card card{"Reader", "3BF91300008131FE454A434F503234325233A2", connection, false, "OrvEidBaseCard"};
    CardManager manager{&card, ""};
    std::string folder;

    void SetUp() override {
        // Only commands sent by the test body should count, not any sent while the card and the
        // manager were built.
        connection->sent.clear();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orv-cap-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::vector<std::string> Sent() const {
        std::vector<std::string> wire;
        for (const ApduCommand& c : connection->sent) wire.push_back(Wire(c));
        return wire;
    }
    // Returns the full path, so that a call can be nested directly in the function that reads the
    // file.
    std::string Write(const std::string& name, const Orv::Testing::ZipBytes& bytes) const {
        const std::string path = folder + "/" + name;
        Orv::Testing::WriteBytes(path, bytes);
        return path;
    }
};

TEST_F(ChipCommandsTest, InitializeChipSendsTheChipPhase) {
    manager.InitializeChip(kTransportKey, kKey1, kKey2, kKey3, kHistorical, kHistorical, "", "", false);
    // The transport key travels as the data of the first select command. The three keys follow at
    // addresses 05B6, 05E6 and 0616, which lie 30 hex apart, and each historical string takes two
    // writes: 0F at 030A, then its 15 other bytes at 030B. The order is part of the check, because
    // the vectors are compared element by element.
    const std::vector<std::string> expected = {
        "00A4040010"
        "00112233445566778899AABBCCDDEEFF"
        "00",
        "00F0000000",
        "C0D605B610"
        "404142434445464748494A4B4C4D4E4F"
        "00",
        "C0D605E610"
        "505152535455565758595A5B5C5D5E5F"
        "00",
        "C0D6061610"
        "606162636465666768696A6B6C6D6E6F"
        "00",
        "C0D6030A01"
        "0F"
        "00",
        "C0D6030B0F"
        "0031B9640444ECC173940180829000"
        "00",
        "C0D6032D01"
        "0F"
        "00",
        "C0D6032E0F"
        "0031B9640444ECC173940180829000"
        "00",
        "0010000000",
    };
    EXPECT_EQ(Sent(), expected);
}

TEST_F(ChipCommandsTest, IoBytesComeBeforeTheHistoricalBytesAndFuseComesLast) {
    // Empty historical strings leave out their writes altogether. That makes eleven commands: five
    // up to the third key, two for each IO string, the closing 0010000000 and the fuse command
    // that the final true asks for.
    manager.InitializeChip(kTransportKey, kKey1, kKey2, kKey3, "", "", "4101", "42", true);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 11u);
    // The IO string 4101 is split like the historical bytes, 41 to address 02FA and the remaining
    // 01 to 02FB.
    EXPECT_EQ(sent[5], "C0D602FA014100");
    EXPECT_EQ(sent[6], "C0D602FB010100");
    EXPECT_EQ(sent[7], "C0D6031D014200");
    // The string 42 has nothing after its first byte, yet the second write is still sent. It
    // carries no data, so only the header and Le appear.
    EXPECT_EQ(sent[8], "C0D6031E00");
    EXPECT_EQ(sent.back(), "0000000000");
}

TEST_F(ChipCommandsTest, BadParametersStopBeforeAnythingIsSent) {
    struct Case {
        std::string transport, key1, message;
    } cases[] = {
        {"", kKey1, "All required parameters not sent"},
        {kTransportKey, "", "All required parameters not sent"},
        {kTransportKey, "404142434445464748494A4B4C4D4E", "Wrong key size"},  // 30 digits
    };
    // All the parameters have to be checked before the first command, since a run that stopped
    // halfway would leave the chip partly changed.
    for (const Case& c : cases) {
        const TerminalException e = Raised([&] {
            manager.InitializeChip(c.transport, c.key1, kKey2, kKey3, kHistorical, kHistorical, "", "",
                                   false);
        });
        EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InvalidArgument));
        EXPECT_EQ(e.GetMessage(), c.message);
    }
    EXPECT_TRUE(connection->sent.empty());
    // The helpers behind InitializeChip check their own input too, so a direct call with a
    // three-byte AID is refused before it reaches the connection.
    EXPECT_EQ(Raised([&] { SelectRootApplet(card, Hex("001122")); }).GetMessage(), "Invalid aid size.");
    EXPECT_EQ(Raised([&] { WriteChipMemory(card, Hex("C005"), Hex("00")); }).GetMessage(),
              "Invalid address.");
    EXPECT_TRUE(connection->sent.empty());
}

TEST_F(ChipCommandsTest, ARefusedCommandEndsTheRunWithItsStatusWord) {
    // The select succeeds and the second command, 00F0000000, is refused. The exception carries
    // the status word as its message, and the count of two shows that no key was written
    // afterwards.
    connection->script = {Answer(0x9000), Answer(0x6984)};
    const TerminalException e = Raised([&] {
        manager.InitializeChip(kTransportKey, kKey1, kKey2, kKey3, kHistorical, kHistorical, "", "", false);
    });
    EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InvalidApduResponse));
    EXPECT_EQ(e.GetMessage(), "6984");
    EXPECT_EQ(connection->sent.size(), 2u);
}

TEST_F(ChipCommandsTest, AppletPhaseCommands) {
    const std::string path =
        Write("iasecc.cap", Orv::Testing::StoredZip({{"a/javacard/Header.cap", Hex("0102030405")}}));
    // The load takes two commands here: an install-for-load naming the package, then the load file
    // in one block. Its five bytes get the prefix C4 05, which gives the length 07, and P1 is 80
    // because the first block is also the last.
    LoadAppletPackage(card, path, "686173696173656363");
    manager.InstallAndMakeSelectable("686173696173656363", "A0000005016961736563632E617070",
                                     "A0000005016961736563632E617070");
    SendFinalStoreData(card);
    // The lengths can be recomputed when an AID changes. In the first command 1+9 bytes of package
    // AID, 1+8 of the second AID and three zero bytes make 22, or 16 hex. In the install command
    // 10+16+16 bytes of AIDs, then 2, 3 and 1 more, make 48, or 30 hex.
    const std::vector<std::string> expected = {
        "80E6020016"
        "09686173696173656363"
        "08A000000151000000"
        "000000"
        "00",
        "80E8800007"
        "C405"
        "0102030405"
        "00",
        "80E60C0030"
        "09686173696173656363"
        "0FA0000005016961736563632E617070"
        "0FA0000005016961736563632E617070"
        "0104"
        "02C900"
        "00"
        "00",
        "80E2800007"
        "007004DF3301FF"
        "00",
    };
    EXPECT_EQ(Sent(), expected);
}

TEST_F(ChipCommandsTest, ACapFileThatCannotBeReadSendsNothing) {
    // The file has to be read before the install-for-load goes out; otherwise a wrong path would
    // leave the card with a load that was announced but never carried out.
    const TerminalException missing =
        Raised([&] { LoadAppletPackage(card, folder + "/util.cap", "686173637574696C"); });
    EXPECT_EQ(missing.GetCode(), static_cast<int>(TerminalError::OpenFileFailed));
    EXPECT_EQ(missing.GetMessage(), "Unable to open CAP file.");
    EXPECT_EQ(missing.GetDetail(), folder + "/util.cap");
    const std::string text = Write("util.cap", {'n', 'o', 't', ' ', 'a', ' ', 'C', 'A', 'P'});
    EXPECT_EQ(Raised([&] { LoadAppletPackage(card, text, "686173637574696C"); }).GetMessage(),
              "Loaded file is not a CAP file.");
    EXPECT_TRUE(Sent().empty());
}

// Checks how a load file is wrapped and cut, with no card involved. The prefix is C4 and a length
// of one byte up to 127, 81 and one byte up to 255, or 82 and two bytes above that. The prefix
// counts towards the block size: 254 bytes need 3 of prefix, 257 in all, so a second block of 2
// bytes follows.
TEST(LoadCommandsTest, BlockSplitting) {
    struct Case {
        std::size_t fileSize;
        std::size_t blockSize;
        std::vector<std::size_t> blocks;  // data sizes; P1 80 on the last, P2 counting from 00
        std::string head;                 // the first block's first bytes
    } cases[] = {
        {0, 255, {2}, "C400"},
        {127, 255, {129}, "C47F"},
        {128, 255, {131}, "C48180"},
        {252, 255, {255}, "C481FC"},  // exactly one full block
        {254, 255, {255, 2}, "C481FE"},
        {300, 255, {255, 49}, "C482012C"},
        {458, 231, {231, 231}, "C48201CA"},  // an exact multiple of a secure channel's block size
        {1000, 255, {255, 255, 255, 239}, "C48203E8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const ByteVector file(c.fileSize, 0x5A);
        const std::vector<ApduCommand> commands = BuildLoadCommands(file, c.blockSize);
        // Must stop the test on a mismatch, because the loop below indexes the expected blocks by
        // command number.
        ASSERT_EQ(commands.size(), c.blocks.size());
        ByteVector joined;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i].GetCla(), 0x80);
            EXPECT_EQ(commands[i].GetIns(), 0xE8);
            EXPECT_EQ(commands[i].GetP1(), i + 1 == commands.size() ? 0x80 : 0x00);
            EXPECT_EQ(commands[i].GetP2(), i);
            EXPECT_EQ(commands[i].GetData().size(), c.blocks[i]);
            joined.insert(joined.end(), commands[i].GetData().begin(), commands[i].GetData().end());
        }
        EXPECT_EQ(BytesToString(joined, Encoding::Hex).substr(0, c.head.size()), c.head);
        // The tail of the joined blocks has to be the file itself, so nothing was lost, repeated
        // or reordered at a block boundary.
        EXPECT_EQ(ByteVector(joined.end() - static_cast<std::ptrdiff_t>(c.fileSize), joined.end()), file);
    }
    // Blocks are numbered in one byte and the length has at most two: larger files are refused, not wrapped.
    EXPECT_EQ(Raised([] { BuildLoadCommands(ByteVector(60000), 231); }).GetCode(),
              static_cast<int>(TerminalError::InvalidArgument));
    // 65536 is the first size that does not fit in two length bytes.
    EXPECT_EQ(Raised([] { BuildLoadCommands(ByteVector(0x10000), 255); }).GetCode(),
              static_cast<int>(TerminalError::InvalidArgument));
    // Large files within the limits still pass: 65004 bytes with the prefix fill 254 blocks and
    // part of one more.
    EXPECT_EQ(BuildLoadCommands(ByteVector(65000), 255).size(), 255u);
}

TEST_F(ChipCommandsTest, ReadCapFileTakesTheComponentsInLoadOrderWhateverTheLayout) {
    // Entries out of order, in folders, beside files that are not components; no Applet or Export component.
    ByteVector method = Hex("0701");
    // With 300 repeated bytes the deflated layouts really differ from the stored ones, and the
    // component is too long for a one-byte size.
    method.insert(method.end(), 300, 0x5A);
    const std::vector<std::pair<std::string, Orv::Testing::ZipBytes>> entries = {
        {"META-INF/MANIFEST.MF", Hex("AA")},    {"x/javacard/Method.cap", method},
        {"x/javacard/Header.cap", Hex("0102")}, {"x/javacard/Descriptor.cap", Hex("0B03")},
        {"Directory.cap", Hex("0204")},         {"x/javacard/RefLocation.cap", Hex("0905")},
    };
    // Header, Directory, Method and RefLocation are joined in that order, although the archive
    // lists Method first. The manifest and Descriptor contribute nothing, and Directory.cap is
    // found even without a folder in front of it.
    ByteVector want = Hex("01020204");
    want.insert(want.end(), method.begin(), method.end());
    want.insert(want.end(), {0x09, 0x05});
    const struct {
        const char* name;
        Orv::Testing::ZipLayout layout;
    } layouts[] = {
        {"stored", {}},
        {"deflated", {.deflate = true}},
        {"stored, data descriptors", {.dataDescriptors = true}},
        {"deflated, data descriptors", {.deflate = true, .dataDescriptors = true}},
    };
    for (const auto& [name, layout] : layouts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadCapFile(Write("pkg.cap", Orv::Testing::Zip(entries, layout))), want);
        // A complete package from the test helper begins with its Header component. Eight digits
        // are four bytes: tag 01, the length 000E and the first byte of the body.
        EXPECT_EQ(BytesToString(
                      ReadCapFile(Write("full.cap", Orv::Testing::CapFile(Hex("A0000001"), "p", 3, layout))),
                      Encoding::Hex)
                      .substr(0, 8),
                  "01000EDE");
    }
}

TEST_F(ChipCommandsTest, ReadCapFileReadsWhatAStreamingArchiverWrote) {
    // Written by Info-ZIP to a pipe: every entry deflated, its CRC and sizes in a data descriptor.
    const std::string path = Write(
        "streamed.cap",
        Hex("504B0304140008000800777A915D00000000000000001300000015000000702F6A617661636172642F4865616465722E"
            "636170636410B877EAFF5B4626060646D6050C40722600504B07081F535C4F1400000013000000504B03041400080008"
            "00777A915D00000000000000007B00000015000000702F6A617661636172642F4D6574686F642E6361706367A8606064"
            "6266616563E7E0A42F0B00504B070855F17992110000007B000000504B0304140008000800777A915D00000000000000"
            "000700000014000000702F6A617661636172642F436C6173732E636170636360616462660100504B07085568449C0900"
            "000007000000504B01021E03140008000800777A915D1F535C4F1400000013000000150000000000000000000000A481"
            "00000000702F6A617661636172642F4865616465722E636170504B01021E03140008000800777A915D55F17992110000"
            "007B000000150000000000000000000000A48157000000702F6A617661636172642F4D6574686F642E636170504B0102"
            "1E03140008000800777A915D5568449C0900000007000000140000000000000000000000A481AB000000702F6A617661"
            "636172642F436C6173732E636170504B05060000000003000300C8000000F60000000000"));
    // Builds the expected Method component: tag 07, length 0078, then twelve runs of ten bytes,
    // which are the 120 bytes that 78 hex stands for.
    std::string method = "070078";
    for (int i = 0; i < 12; ++i) method += "00010203040506070809";
    // Comparing the whole result also proves that the components were inflated to their full size
    // and that Class was placed before Method.
    EXPECT_EQ(BytesToString(ReadCapFile(path), Encoding::Hex),
              "010010DECAFFED010200000105A00000000199"  // Header
              "06000401020304" +                        // Class
                  method);
}

TEST_F(ChipCommandsTest, ReadCapFileRefusals) {
    const TerminalException absent = Raised([&] { ReadCapFile(folder + "/absent.cap"); });
    EXPECT_EQ(absent.GetCode(), static_cast<int>(TerminalError::OpenFileFailed));
    EXPECT_EQ(absent.GetDetail(), folder + "/absent.cap");
    // An empty file can be opened, so it gets a different code and message from a missing one.
    const TerminalException empty = Raised([&] { ReadCapFile(Write("empty.cap", {})); });
    EXPECT_EQ(empty.GetCode(), static_cast<int>(TerminalError::InternalError));
    EXPECT_EQ(empty.GetMessage(), "Unable to load CAP file to memory.");
    // Differs from the ZIP signature PK 03 04 in the first letter only, so a check of the later
    // bytes alone would let it through.
    EXPECT_EQ(Raised([&] {
                  ReadCapFile(Write("text.cap", {'J', 'K', 0x03, 0x04}));
              }).GetMessage(),
              "Loaded file is not a CAP file.");
    // A folder of that name is no file to read.
    std::filesystem::create_directory(folder + "/folder.cap");
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // is not enough to accept the path.
    const TerminalException aFolder = Raised([&] { ReadCapFile(folder + "/folder.cap"); });
    EXPECT_EQ(aFolder.GetCode(), static_cast<int>(TerminalError::OpenFileFailed));
    EXPECT_EQ(aFolder.GetDetail(), folder + "/folder.cap");
}

// A ZIP archive whose load file would not begin with a Header component is no CAP file: nothing of it would
// load, and the card would refuse it only after the chip had been changed.
TEST_F(ChipCommandsTest, AnArchiveWithoutAHeaderComponentIsNoCapFile) {
    // Every entry here is a well-formed archive, so the refusal has to come from looking at the
    // components. The header with tag 07 shows that the name Header.cap is not enough: the content
    // must begin with tag 01.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Orv::Testing::ZipBytes>> entries;
    } cases[] = {
        {"no component at all", {{"META-INF/MANIFEST.MF", Hex("4D0A")}, {"p/readme.txt", Hex("41")}}},
        {"components without the header",
         {{"p/javacard/Directory.cap", Hex("02000102")}, {"p/javacard/Method.cap", Hex("07000100")}}},
        {"an empty header", {{"p/javacard/Header.cap", {}}, {"p/javacard/Method.cap", Hex("07000100")}}},
        {"a header of another tag",
         {{"p/javacard/Header.cap", Hex("0700020102")}, {"p/javacard/Method.cap", Hex("07000100")}}},
        {"an empty archive", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("nocap.cap", Orv::Testing::Zip(c.entries));
        const TerminalException e = Raised([&] { ReadCapFile(path); });
        EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InternalError));
        EXPECT_EQ(e.GetMessage(), "Loaded file is not a CAP file.");
        // The same refusal has to reach the caller through LoadAppletPackage, before it sends
        // anything.
        EXPECT_EQ(Raised([&] { LoadAppletPackage(card, path, "686173637574696C"); }).GetMessage(),
                  "Loaded file is not a CAP file.");
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ChipCommandsTest, ADamagedCapFileIsRefused) {
    const std::vector<std::pair<std::string, Orv::Testing::ZipBytes>> entries = {
        {"p/javacard/Header.cap", Hex("01000401020304")}, {"p/javacard/Method.cap", ByteVector(200, 0x07)}};
    const Orv::Testing::ZipBytes stored = Orv::Testing::Zip(entries);
    const Orv::Testing::ZipBytes deflated =
        Orv::Testing::Zip(entries, {.deflate = true, .dataDescriptors = true});
    // A local file header has 30 fixed bytes followed by the name. Here the name has 21
    // characters, so the data begin at offset 51.
    const std::size_t headerData = 30 + entries[0].first.size();  // the first entry's data start here
    // Takes the archive by value, so each case damages its own copy and the original stays usable
    // for the next one.
    const auto changed = [](Orv::Testing::ZipBytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // The CRC case alters the first byte after the tag and length, so the component still looks
    // well formed. FF at the start of a deflate stream selects the reserved block type. The last
    // offset steps back over the 22-byte end record and the last directory entry, 46 bytes plus
    // its name, then 42 bytes in to the local header offset. That offset was 58, the end of the
    // first entry, and becomes 7.
    const struct {
        const char* name;
        Orv::Testing::ZipBytes bytes;
    } cases[] = {
        // A stored component whose bytes no longer match its CRC.
        {"CRC", changed(stored, headerData + 3, 0x05)},
        // A deflated stream broken in its first block.
        {"deflate stream", changed(deflated, headerData, 0xFF)},
        // Cut short: the central directory is gone (a walk of the local headers alone would not notice).
        {"truncated", Orv::Testing::ZipBytes(
                          stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2))},
        // A central directory that points into the middle of an entry.
        {"entry offset", changed(stored, stored.size() - 22 - 46 - entries[1].first.size() + 42, 0x07)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalException e = Raised([&] { ReadCapFile(Write("damaged.cap", c.bytes)); });
        EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InternalError));
        EXPECT_EQ(e.GetMessage(), "The CAP file is damaged.");
        // The detail text is free to change, but it must say something, since the message is the
        // same for all four kinds of damage.
        EXPECT_FALSE(e.GetDetail().empty());
    }
}

TEST_F(ChipCommandsTest, DeleteLoadedAppletDeletesTheInstanceThenThePackagesLastLoadedFirst) {
    // The instance and the applet's package are there, the util package never arrived, the rest are there.
    connection->script = {Answer(0x9000, {0x00}), Answer(0x9000, {0x00}), Answer(0x6A88),
                          Answer(0x9000, {0x00}), Answer(0x9000, {0x00})};
    // The packages are passed in load order and deleted in reverse, so a package goes before the
    // ones loaded ahead of it, on which it may depend. The 6A88 answer to the third command must
    // not keep the last two from being sent.
    DeleteLoadedApplet(card, "A0000005016961736563632E617070",
                       {"6861736373646F73797374656D", "6861736366696C6573797374656D", "686173637574696C",
                        "686173696173656363"});
    // The data are tag 4F, the AID's length and the AID, so a 15-byte AID gives 4F0F and a command
    // length of 11 hex.
    const std::vector<std::string> expected = {
        "80E4000011"
        "4F0F"
        "A0000005016961736563632E617070"
        "00",
        "80E400000B"
        "4F09"
        "686173696173656363"
        "00",
        "80E400000A"
        "4F08"
        "686173637574696C"
        "00",
        "80E4000010"
        "4F0E"
        "6861736366696C6573797374656D"
        "00",
        "80E400000F"
        "4F0D"
        "6861736373646F73797374656D"
        "00",
    };
    EXPECT_EQ(Sent(), expected);

    // Not there (6A88 or 6A82) is no failure; any other refusal is, and stops the deletions there.
    connection->sent.clear();
    // The missing instance is passed over, then the package listed last is refused with 6985. The
    // package listed first must therefore stay untouched, which the count of two commands
    // confirms.
    connection->script = {Answer(0x6A82), Answer(0x6985)};
    const TerminalException e = Raised([&] {
        DeleteLoadedApplet(card, "A0000005016961736563632E617070",
                           {"686173637574696C", "686173696173656363"});
    });
    EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InvalidApduResponse));
    EXPECT_EQ(e.GetMessage(), "6985");
    EXPECT_EQ(connection->sent.size(), 2u);
    EXPECT_EQ(Wire(connection->sent.back()), "80E400000B4F0968617369617365636300");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
