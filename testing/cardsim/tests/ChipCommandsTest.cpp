// The blank chip from the card's side: the root applet's initialisation, the card manager's loading and
// installation, and the card the chip becomes. Commands are the bytes of the chip's command table.
#include <gtest/gtest.h>

#include <string>

#include "testing/cardsim/ChipCommands.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

std::string Send(SimulatedCard& card, const std::string& hex) {
    const Exchange exchange = card.Transmit(*FromHex(hex));
    return ToHex(exchange.response);
}

std::string Lc(const std::string& hex) {
    const std::size_t length = hex.size() / 2;
    static const char* digits = "0123456789ABCDEF";
    return {digits[length >> 4], digits[length & 0xF]};
}

// A load file: a Header component naming the package (tag 01, size, DECAFFED, versions, flags, package
// version, AID length, AID) and some method bytes; C4 with its length around it.
std::string LoadFile(const std::string& aid) {
    const std::string packageInfo = "0001" + Lc(aid) + aid;
    const std::string headerBody =
        "DECAFFED"
        "0102"
        "00" +
        packageInfo;
    const std::string header =
        "01"
        "00" +
        Lc(headerBody) + headerBody;
    const std::string file = header + "07000400112233";
    return "C4" + Lc(file) + file;
}

const std::string kHistorical = "0F0031B9640444ECC173940180829000";

// Root applet phase: select, boot, keys, historical bytes, protect.
void InitializeChip(SimulatedCard& card) {
    const std::string key = ToHex(Profiles::BlankChipTransportKey());
    ASSERT_EQ(Send(card, "00A40400" + Lc(key) + key + "00"), "9000");
    ASSERT_EQ(Send(card, "00F0000000"), "9000");
    for (const char* address : {"05B6", "05E6", "0616"})
        ASSERT_EQ(Send(card, std::string("C0D6") + address + "10" + std::string(32, 'A') + "00"), "9000");
    ASSERT_EQ(Send(card, "C0D6030A010F00"), "9000");
    ASSERT_EQ(Send(card, "C0D6030B0F" + kHistorical.substr(2) + "00"), "9000");
    ASSERT_EQ(Send(card, "C0D6032D010F00"), "9000");
    ASSERT_EQ(Send(card, "C0D6032E0F" + kHistorical.substr(2) + "00"), "9000");
    ASSERT_EQ(Send(card, "0010000000"), "9000");
}

std::string InstallForLoad(const std::string& aid) {
    const std::string data = Lc(aid) + aid +
                             "08A000000151000000"
                             "000000";
    return "80E60200" + Lc(data) + data + "00";
}

void LoadPackage(SimulatedCard& card, const std::string& aid) {
    ASSERT_EQ(Send(card, InstallForLoad(aid)), "9000");
    const std::string file = LoadFile(aid);
    ASSERT_EQ(Send(card, "80E88000" + Lc(file) + file + "00"), "9000");
}

const std::string kInstall =
    "80E60C0030"
    "09686173696173656363"
    "0FA0000005016961736563632E617070"
    "0FA0000005016961736563632E617070"
    "0104"
    "02C900"
    "00"
    "00";

// The last STORE DATA of the chip's initialisation (tag 70 holding DF33 = FF).
const std::string kStoreAppletStatus =
    "80E28000"
    "07"
    "007004DF3301FF"
    "00";

TEST(ChipCommandsTest, ABlankChipBecomesTheBlankAppletOfItsFamily) {
    SimulatedCard card(Profiles::BlankChip());
    EXPECT_EQ(ToHex(card.Atr()), "3BF91300008131FE454A434F503234325233A2");
    EXPECT_EQ(Send(card, "8081000001"), "6700");  // no applet yet
    InitializeChip(card);
    EXPECT_EQ(Send(card, InstallForLoad(ChipPackages::kUtil)),
              "6985");  // the card manager starts at the reset

    card.Reset();
    EXPECT_EQ(ToHex(card.Atr()), "3BFF1300008131FE450031B9640444ECC17394018082900012");
    for (const char* aid : {ChipPackages::kSdoSystem, ChipPackages::kFileSystem, ChipPackages::kUtil})
        LoadPackage(card, aid);
    // The load file is split across blocks numbered from 00, the last one with P1 80.
    ASSERT_EQ(Send(card, InstallForLoad(ChipPackages::kIasEcc)), "9000");
    const std::string file = LoadFile(ChipPackages::kIasEcc);
    EXPECT_EQ(Send(card,
                   "80E80000"
                   "10" +
                       file.substr(0, 32) + "00"),
              "9000");
    EXPECT_EQ(Send(card, "80E88001" + Lc(file.substr(32)) + file.substr(32) + "00"), "9000");
    EXPECT_EQ(Send(card, kStoreAppletStatus),
              "6985");  // nothing installed yet
    EXPECT_EQ(Send(card, kInstall), "9000");
    EXPECT_EQ(Send(card, kStoreAppletStatus), "9000");

    card.Reset();
    EXPECT_EQ(card.Profile().name, "BlankOrvEidCard");
    EXPECT_EQ(card.Atr(), Profiles::Blank("OrvEidCard").atr);
    EXPECT_EQ(Send(card, "8081000001"), "019000");
    EXPECT_EQ(Send(card, "00A4090C02D00300"), "9000");
}

TEST(ChipCommandsTest, RefusalsOfTheRootApplet) {
    SimulatedCard card(Profiles::BlankChip());
    const std::string key = ToHex(Profiles::BlankChipTransportKey());
    EXPECT_EQ(Send(card,
                   "00A404000400112233"
                   "00"),
              "6984");                            // wrong transport key
    EXPECT_EQ(Send(card, "00F0000000"), "6985");  // boot before the select
    EXPECT_EQ(Send(card, "00A40400" + Lc(key) + key + "00"), "9000");
    EXPECT_EQ(Send(card, "C0D605B610" + std::string(32, '1') + "00"), "6984");  // before boot
    EXPECT_EQ(Send(card, "00F0000000"), "9000");
    EXPECT_EQ(Send(card, "C0D605C010" + std::string(32, '1') + "00"), "6984");  // runs past the key
    EXPECT_EQ(Send(card,
                   "C0D6123401"
                   "00"
                   "00"),
              "6984");                                                          // no such memory
    EXPECT_EQ(Send(card, "C0D605B610" + std::string(28, '1') + "00"), "6700");  // Lc disagrees
    EXPECT_EQ(Send(card, "0000000000"), "9000");                                // fuse
    EXPECT_EQ(Send(card, "00A40400" + Lc(key) + key + "00"), "6984");
    card.Reset();
    EXPECT_EQ(Send(card, "00A40400" + Lc(key) + key + "00"), "6984");
}

TEST(ChipCommandsTest, RefusalsOfTheCardManager) {
    SimulatedCard card(Profiles::BlankChip());
    InitializeChip(card);
    card.Reset();
    // An empty load file, a header of another package, a block out of order.
    ASSERT_EQ(Send(card, InstallForLoad(ChipPackages::kUtil)), "9000");
    EXPECT_EQ(Send(card, "80E8800002C40000"), "6A80");
    ASSERT_EQ(Send(card, InstallForLoad(ChipPackages::kUtil)), "9000");
    const std::string other = LoadFile(ChipPackages::kIasEcc);
    EXPECT_EQ(Send(card, "80E88000" + Lc(other) + other + "00"), "6A80");
    ASSERT_EQ(Send(card, InstallForLoad(ChipPackages::kUtil)), "9000");
    EXPECT_EQ(Send(card, "80E8000102C40000"), "6A86");
    EXPECT_EQ(Send(card, "80E8800002C40000"), "6985");  // no load under way
    // The applet needs its libraries.
    LoadPackage(card, ChipPackages::kIasEcc);
    EXPECT_EQ(Send(card, kInstall), "6A88");
    EXPECT_EQ(Send(card, InstallForLoad(ChipPackages::kIasEcc)), "6985");  // already loaded
    card.Reset();
    EXPECT_EQ(card.Profile().name, "BlankChip");
}

std::string Delete(const std::string& aid, const std::string& p2 = "00") {
    const std::string data = "4F" + Lc(aid) + aid;
    return "80E400" + p2 + Lc(data) + data + "00";
}

TEST(ChipCommandsTest, DeleteClearsWhatALoadLeftSoTheAppletLoadsAgain) {
    SimulatedCard card(Profiles::BlankChip());
    EXPECT_EQ(Send(card, Delete(ChipPackages::kUtil)), "6985");  // no card manager before protection
    InitializeChip(card);
    card.Reset();
    EXPECT_EQ(Send(card, Delete(ChipPackages::kUtil)), "6A88");  // nothing loaded yet
    for (const char* aid :
         {ChipPackages::kSdoSystem, ChipPackages::kFileSystem, ChipPackages::kUtil, ChipPackages::kIasEcc})
        LoadPackage(card, aid);
    ASSERT_EQ(Send(card, kInstall), "9000");

    // What others depend on stays: the libraries under the applet's package, the package under its instance.
    EXPECT_EQ(Send(card, Delete(ChipPackages::kUtil)), "6985");
    EXPECT_EQ(Send(card, Delete(ChipPackages::kIasEcc)), "6985");
    EXPECT_EQ(Send(card, Delete(ChipPackages::kIasEccApplet)), "009000");
    EXPECT_EQ(Send(card, Delete(ChipPackages::kIasEccApplet)), "6A88");
    for (const char* aid :
         {ChipPackages::kIasEcc, ChipPackages::kUtil, ChipPackages::kFileSystem, ChipPackages::kSdoSystem})
        EXPECT_EQ(Send(card, Delete(aid)), "009000") << aid;
    EXPECT_TRUE(card.Profile().chip->packages.empty());

    // Loaded and installed again; P2 80 takes the package with its instance.
    for (const char* aid :
         {ChipPackages::kSdoSystem, ChipPackages::kFileSystem, ChipPackages::kUtil, ChipPackages::kIasEcc})
        LoadPackage(card, aid);
    ASSERT_EQ(Send(card, kInstall), "9000");
    EXPECT_EQ(Send(card, Delete(ChipPackages::kIasEcc, "80")), "009000");
    EXPECT_FALSE(card.Profile().chip->appletInstance);
    LoadPackage(card, ChipPackages::kIasEcc);
    ASSERT_EQ(Send(card, kInstall), "9000");
    ASSERT_EQ(Send(card, kStoreAppletStatus), "9000");
    card.Reset();
    EXPECT_EQ(card.Profile().name, "BlankOrvEidCard");
}

TEST(ChipCommandsTest, DeleteRefusesMalformedCommands) {
    SimulatedCard card(Profiles::BlankChip());
    InitializeChip(card);
    card.Reset();
    const std::string util = ChipPackages::kUtil;
    const struct {
        std::string command, answer;
    } cases[] = {
        {"80E401000A4F08" + util + "00", "6A86"},  // P1 other than 00
        {"80E400010A4F08" + util + "00", "6A86"},  // P2 other than 00 and 80
        {"80E400000A4E08" + util + "00", "6A80"},  // not tag 4F
        {"80E400000A4F09" + util + "00", "6A80"},  // length past the data
        {"80E40000064F0401020304"
         "00",
         "6A80"},  // AID shorter than 5 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(Send(card, c.command), c.answer) << c.command;
}

TEST(ChipCommandsTest, AtrOfTheHistoricalBytes) {
    EXPECT_EQ(ToHex(*ChipAtr(*FromHex("0F0031B9640402ECC173940180829000"))),
              "3BFF1300008131FE450031B9640402ECC17394018082900054");
    EXPECT_FALSE(ChipAtr(*FromHex("0F0031")));
    EXPECT_FALSE(ChipAtr({}));
}

}  // namespace
}  // namespace Orv::CardSim
