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

std::string Wire(const ApduCommand& c) {
    ByteVector bytes{c.GetCla(), c.GetIns(), c.GetP1(), c.GetP2()};
    if (!c.GetData().empty()) {
        bytes.push_back(static_cast<std::uint8_t>(c.GetData().size()));
        bytes.insert(bytes.end(), c.GetData().begin(), c.GetData().end());
    }
    bytes.push_back(c.GetLe());
    return BytesToString(bytes, Encoding::Hex);
}

constexpr char kTransportKey[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kKey1[] = "404142434445464748494A4B4C4D4E4F";
constexpr char kKey2[] = "505152535455565758595A5B5C5D5E5F";
constexpr char kKey3[] = "606162636465666768696A6B6C6D6E6F";
constexpr char kHistorical[] = "0F0031B9640444ECC173940180829000";

struct ChipCommandsTest : ::testing::Test {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    Card card{"Reader", "3BF91300008131FE454A434F503234325233A2", connection, false, "OrvEidBaseCard"};
    CardManager manager{&card, ""};
    std::string folder;

    void SetUp() override {
        connection->sent.clear();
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
    std::string Write(const std::string& name, const Orv::Testing::ZipBytes& bytes) const {
        const std::string path = folder + "/" + name;
        Orv::Testing::WriteBytes(path, bytes);
        return path;
    }
};

TEST_F(ChipCommandsTest, InitializeChipSendsTheChipPhase) {
    manager.InitializeChip(kTransportKey, kKey1, kKey2, kKey3, kHistorical, kHistorical, "", "", false);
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
    manager.InitializeChip(kTransportKey, kKey1, kKey2, kKey3, "", "", "4101", "42", true);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[5], "C0D602FA014100");
    EXPECT_EQ(sent[6], "C0D602FB010100");
    EXPECT_EQ(sent[7], "C0D6031D014200");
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
    for (const Case& c : cases) {
        const TerminalException e = Raised([&] {
            manager.InitializeChip(c.transport, c.key1, kKey2, kKey3, kHistorical, kHistorical, "", "",
                                   false);
        });
        EXPECT_EQ(e.GetCode(), static_cast<int>(TerminalError::InvalidArgument));
        EXPECT_EQ(e.GetMessage(), c.message);
    }
    EXPECT_TRUE(connection->sent.empty());
    EXPECT_EQ(Raised([&] { SelectRootApplet(card, Hex("001122")); }).GetMessage(), "Invalid aid size.");
    EXPECT_EQ(Raised([&] { WriteChipMemory(card, Hex("C005"), Hex("00")); }).GetMessage(),
              "Invalid address.");
    EXPECT_TRUE(connection->sent.empty());
}

TEST_F(ChipCommandsTest, ARefusedCommandEndsTheRunWithItsStatusWord) {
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
    LoadAppletPackage(card, path, "686173696173656363");
    manager.InstallAndMakeSelectable("686173696173656363", "A0000005016961736563632E617070",
                                     "A0000005016961736563632E617070");
    SendFinalStoreData(card);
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

TEST_F(ChipCommandsTest, AMissingCapFileLoadsAnEmptyLoadFile) {
    LoadAppletPackage(card, folder + "/util.cap", "686173637574696C");
    const std::vector<std::string> expected = {
        "80E6020015"
        "08686173637574696C"
        "08A000000151000000"
        "000000"
        "00",
        "80E8800002"
        "C400"
        "00",
    };
    EXPECT_EQ(Sent(), expected);
}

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
        EXPECT_EQ(ByteVector(joined.end() - static_cast<std::ptrdiff_t>(c.fileSize), joined.end()), file);
    }
    // Blocks are numbered in one byte and the length has at most two: larger files are refused, not wrapped.
    EXPECT_EQ(Raised([] { BuildLoadCommands(ByteVector(60000), 231); }).GetCode(),
              static_cast<int>(TerminalError::InvalidArgument));
    EXPECT_EQ(Raised([] { BuildLoadCommands(ByteVector(0x10000), 255); }).GetCode(),
              static_cast<int>(TerminalError::InvalidArgument));
    EXPECT_EQ(BuildLoadCommands(ByteVector(65000), 255).size(), 255u);
}

TEST_F(ChipCommandsTest, ReadCapFileTakesTheComponentsInLoadOrder) {
    // Entries out of order, in folders, beside files that are not components; no Applet or Export component.
    const std::string path = Write("pkg.cap", Orv::Testing::StoredZip({
                                                  {"META-INF/MANIFEST.MF", Hex("AA")},
                                                  {"x/javacard/Method.cap", Hex("0701")},
                                                  {"x/javacard/Header.cap", Hex("0102")},
                                                  {"x/javacard/Descriptor.cap", Hex("0B03")},
                                                  {"Directory.cap", Hex("0204")},
                                                  {"x/javacard/RefLocation.cap", Hex("0905")},
                                              }));
    EXPECT_EQ(BytesToString(ReadCapFile(path), Encoding::Hex), "0102020407010905");
    EXPECT_EQ(BytesToString(ReadCapFile(Write("full.cap", Orv::Testing::CapFile(Hex("A0000001"), "p", 3))),
                            Encoding::Hex)
                  .substr(0, 8),
              "01000EDE");
}

TEST_F(ChipCommandsTest, ReadCapFileRefusals) {
    EXPECT_TRUE(ReadCapFile(folder + "/absent.cap").empty());
    const TerminalException empty = Raised([&] { ReadCapFile(Write("empty.cap", {})); });
    EXPECT_EQ(empty.GetCode(), static_cast<int>(TerminalError::InternalError));
    EXPECT_EQ(empty.GetMessage(), "Unable to load CAP file to memory.");
    EXPECT_EQ(Raised([&] {
                  ReadCapFile(Write("text.cap", {'J', 'K', 0x03, 0x04}));
              }).GetMessage(),
              "Loaded file is not a CAP file.");
    // An entry that claims more bytes than the file holds ends the walk; nothing is read past the end.
    Orv::Testing::ZipBytes truncated =
        Orv::Testing::StoredZip({{"Header.cap", Hex("0102")}, {"Method.cap", Hex("07070707")}});
    truncated.resize(30 + 10 + 2 + 30 + 10 + 2);  // the second entry's data cut short
    EXPECT_EQ(BytesToString(ReadCapFile(Write("cut.cap", truncated)), Encoding::Hex), "0102");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
