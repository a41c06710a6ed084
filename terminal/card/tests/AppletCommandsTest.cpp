// Applet status and version, the certificate set and its fingerprint.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::Answer;
using Testing::ScriptedConnection;

using Testing::Raised;

ByteVector Hex(std::string_view text) { return StringToBytes(text, Encoding::Hex); }

// Lays a command out as the hex text the tests compare: CLA INS P1 P2, then a length byte and the
// data if there is data, then Le. Le is written even when it is 0, so a one-byte write ends in 00
// and a command without data is five bytes. The length is a single byte, so this holds for at most
// 255 data bytes.
std::string Wire(const ApduCommand& c) {
    ByteVector bytes{c.GetCla(), c.GetIns(), c.GetP1(), c.GetP2()};
    if (!c.GetData().empty()) {
        bytes.push_back(static_cast<std::uint8_t>(c.GetData().size()));
        bytes.insert(bytes.end(), c.GetData().begin(), c.GetData().end());
    }
    bytes.push_back(c.GetLe());
    return BytesToString(bytes, Encoding::Hex);
}

// The card is built from the connection, and members are initialised in declaration order, so
// connection has to stay above card.
struct AppletCommandsTest : ::testing::Test {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    Card card{"Reader", "3B", connection, false, "OrvEidCard"};

    // Starts a new step: forgets the commands sent so far, so that sent[0] is the first command of
    // this step, and replaces the script with a single answer.
    void Script(std::uint16_t sw, const char* data) {
        connection->sent.clear();
        connection->script = {Answer(sw, Hex(data))};
    }
};

// The reader does not leave status words to a general check: 6700 is a valid answer meaning status
// 0, 9000 needs exactly one data byte, and another error status is thrown with its hex digits as
// the message.
TEST_F(AppletCommandsTest, StatusReadJudgesTheStatusWordItself) {
    struct Case {
        std::uint16_t sw;
        const char* data;
        int status;  // -1: fails with message
        const char* message;
    };
    // 0401 is refused although its first byte alone would be a valid status 4; a wrong length is
    // never trimmed to fit.
    const Case cases[] = {
        {0x6700, "", 0, ""},
        {0x9000, "04", 4, ""},
        {0x9000, "05", 5, ""},
        {0x9000, "0401", -1, "Invalid applet status."},
        {0x9000, "", -1, "Invalid applet status."},
        {0x6982, "", -1, "6982"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sw);
        Script(c.sw, c.data);
        if (c.status >= 0) {
            EXPECT_EQ(GetAppletStatus(card), c.status);
        } else {
            const TerminalException e = Raised([&] { GetAppletStatus(card); });
            // A malformed 9000 answer and an error status share code -5, so only the message tells
            // them apart.
            EXPECT_EQ(e.GetCode(), -5);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
        ASSERT_EQ(connection->sent.size(), 1u);
        EXPECT_EQ(Wire(connection->sent[0]), "8081000001");
    }
}

// The range is checked on the host: 5 is the highest value accepted, and 6 fails with -4 before a
// command leaves. The scripted 9000 therefore remains for the accepted write that follows.
TEST_F(AppletCommandsTest, StatusWriteRefusesValuesAboveLockedBeforeSending) {
    Script(0x9000, "");
    const TerminalException e = Raised([&] { SetAppletStatus(card, 6); });
    EXPECT_EQ(e.GetCode(), -4);
    EXPECT_EQ(e.GetMessage(), "Invalid status code. Value:6");
    EXPECT_TRUE(connection->sent.empty());

    SetAppletStatus(card, 5);
    ASSERT_EQ(connection->sent.size(), 1u);
    // 80 80 00 00 is the header, 01 the data length, 05 the status and the last 00 is Le.
    EXPECT_EQ(Wire(connection->sent[0]), "80800000010500");

    Script(0x6985, "");
    EXPECT_EQ(Raised([&] { SetAppletStatus(card, 3); }).GetMessage(), "6985");
}

// The first byte of the answer counts two-byte big-endian numbers, and whatever follows them is
// the version's text. The count is checked against the bytes present before a number is read.
TEST_F(AppletCommandsTest, VersionAnswerIsCheckedBeforeItIsRead) {
    struct Case {
        const char* data;
        Version version;
        const char* failure;
    };
    // In 030001000200054142 the count 3 takes 0001, 0002 and 0005, and 4142 remains as the text
    // "AB". A count of 5 is accepted, but its fifth number, 00FF, shows up neither as a number nor
    // as text. 020001 promises four bytes and brings two, so it is too small; a count of 0 has its
    // own message.
    const Case cases[] = {
        {"0200010002", Version(1, 2, 0, 0, ""), nullptr},
        {"030001000200054142", Version(1, 2, 5, 0, "AB"), nullptr},
        {"05000100020003000400FF", Version(1, 2, 3, 4, ""), nullptr},
        {"0100FF", Version(255, 0, 0, 0, ""), nullptr},
        {"020001", Version(), "Response data is too small"},
        {"030001000200", Version(), "Response data is too small"},
        {"", Version(), "Response data is too small"},
        {"00", Version(), "Invalid version value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Script(0x9000, c.data);
        if (c.failure == nullptr) {
            EXPECT_EQ(ReadAppletVersion(card), c.version);
        } else {
            const TerminalException e = Raised([&] { ReadAppletVersion(card); });
            EXPECT_EQ(e.GetCode(), -5);
            EXPECT_EQ(e.GetMessage(), c.failure);
        }
        EXPECT_EQ(Wire(connection->sent.at(0)), "8026000000");
    }
    Script(0x6D00, "");
    EXPECT_EQ(Raised([&] { ReadAppletVersion(card); }).GetMessage(), "6D00");
}

// Runs the same calls against the simulated applet instead of scripted answers, so the written
// status has to come back from the card's own state.
TEST(AppletSimulatorTest, StatusAndVersionOfTheSimulatedApplet) {
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    Card card("Reader", "3B", std::make_shared<Sim::SimulatedCardHandler>(simulated), false, "OrvEidCard");
    AppletStatus status(&card, "");
    EXPECT_EQ(status.GetStatus(), 4);
    status.SetStatus(AppletLocked);
    EXPECT_EQ(status.GetStatus(), 5);
    EXPECT_EQ(ReadAppletVersion(card), Version(1, 2, 0, 0, ""));

    // Takes the status away from the simulated applet while the Card object lives on. The new
    // result shows that GetAppletStatus asks the card again instead of repeating the 5 read
    // before.
    simulated.Profile().appletStatus.reset();
    EXPECT_EQ(GetAppletStatus(card), AppletNotInstalled);
}

// The hash runs over the upper-case hex text of the tails joined in path order, not over their
// bytes: 0102AB and FF give the text "0102ABFF". The empty text hashes to 0, which is also the
// fingerprint when no file can be read.
TEST(CertificateSetTest, FingerprintIsPearsonHashOverTheTailsOfTheFilesPresent) {
    EXPECT_EQ(PearsonHash8("abc"), 0xAC);
    EXPECT_EQ(PearsonHash8(""), 0);

    // Records the paths requested, to show that a missing file does not stop the walk: all five
    // are asked for although only two exist.
    std::vector<std::string> asked;
    const std::map<std::string, ByteVector> tails = {{"C000C001", Hex("0102AB")}, {"C000C002", Hex("FF")}};
    const auto readTail = [&](const std::string& path) {
        asked.push_back(path);
        auto found = tails.find(path);
        if (found == tails.end()) throw TerminalException::CardAnswered(0x6A82);
        return found->second;
    };
    EXPECT_EQ(CertificatesFingerprint(readTail), PearsonHash8("0102ABFF"));
    EXPECT_EQ(asked, std::vector<std::string>({"C000C001", "C000C002", "C000C003", "C000C004", "C000C005"}));

    EXPECT_EQ(CertificatesFingerprint(
                  [](const std::string&) -> ByteVector { throw TerminalException::CardAnswered(0x6986); }),
              0);
    // An exception that is not a TerminalException does not escape either; the fingerprint is 0.
    EXPECT_EQ(
        CertificatesFingerprint([](const std::string&) -> ByteVector { throw std::runtime_error("x"); }), 0);
    // 6982 is not treated as an absent file. It ends the calculation, so a fingerprint is never
    // given for a set of which one file was merely refused.
    const TerminalException e = Raised([] {
        CertificatesFingerprint([](const std::string& path) -> ByteVector {
            if (path == "C000C002") throw TerminalException::CardAnswered(0x6982);
            return {};
        });
    });
    EXPECT_EQ(e.GetMessage(), "6982");
}

// 6A82 and 6986 both leave a file out without ending the read. The others keep their path order
// and no gap is left: C000C003 moves up to index 1.
TEST(CertificateSetTest, SetKeepsTheReadableFilesInOrder) {
    const auto files = ReadCertificateSet([](const std::string& path) -> std::shared_ptr<FileCertificate> {
        if (path == "C000C002") throw TerminalException::CardAnswered(0x6A82);
        if (path == "C000C004") throw TerminalException::CardAnswered(0x6986);
        return std::make_shared<FileCertificate>(nullptr, path, 0, ByteVector{},
                                                 static_cast<std::uint16_t>(0));
    });
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]->GetIdentifier(), "C000C001");
    EXPECT_EQ(files[1]->GetIdentifier(), "C000C003");
    EXPECT_EQ(files[2]->GetIdentifier(), "C000C005");

    // The bare answer of a protected read is the card's answer: "not found" leaves the file out, a failure
    // without diagnosis or a broken channel fails the whole read.
    EXPECT_EQ(ReadCertificateSet([](const std::string&) -> std::shared_ptr<FileCertificate> {
                  throw TerminalException(TerminalError::SecureChannelCorrupt, "m", "", 0x6A82);
              }).size(),
              0u);
    // A channel failure without a card answer, one carrying 6F00, and a plain 6F00 from the card:
    // none of them says that the file is absent, so the original error has to reach the caller
    // with its code.
    for (const TerminalException& failure :
         {TerminalException(TerminalError::SecureChannelCorrupt, ""),
          TerminalException(TerminalError::SecureChannelCorrupt, "m", "", 0x6F00),
          TerminalException::CardAnswered(0x6F00)}) {
        SCOPED_TRACE(failure.what());
        EXPECT_EQ(Raised([&] {
                      ReadCertificateSet(
                          [&](const std::string&) -> std::shared_ptr<FileCertificate> { throw failure; });
                  }).GetCode(),
                  failure.GetCode());
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
