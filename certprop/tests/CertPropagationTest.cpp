// CertPropagation against a private pcscd with the simulated card: propagation
// after pcscd restarts, readings cut short by the card, by another program or
// by a locked store, and the installed tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "certprop/tests/CertPropagationFixture.h"

namespace Orv::Middleware::CertPropagation::Testing {
namespace {

TEST_F(CertPropagationTest, CardIsPropagatedAgainAfterPcscdRestarts) {
    Start();
    ASSERT_TRUE(CardIsPropagated());
    EmptyStore();

    Rig().RestartPcscd();
    EXPECT_TRUE(CardIsPropagated()) << "the card put back on the restarted pcscd";
    EXPECT_TRUE(program_->IsRunning());
}

// One command of the first reading answered with an error: that reading stores
// nothing wrong (each container exactly as the card names it), and the card is
// read again until every certificate is in. The commands are counted from the
// program's start; the first reading sends the serial-number read of the
// container map at commands 2 to 4, the probe for PIN 01 that names the
// signature certificate's container at 38 and 39, and the first certificate at
// commands 40 to 76 (its serial number at 41 to 43, its READ BINARYs from 56).
TEST_F(CertPropagationTest, OneFailedCommandOfAReadingIsReadAgainAtTheNextLook) {
    const struct {
        int command;
        const char* what;
    } faults[] = {
        {3, "selecting the serial-number file for the container map"},
        {4, "reading the serial number for the container map"},
        {38,
         "reading PIN 01's header: the signature certificate's container "
         "stays .../02/01"},
        {39,
         "reading PIN 01's values: the signature certificate's container "
         "stays .../02/01"},
        {42, "selecting the serial-number file for the first certificate"},
        {58, "reading the first certificate"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        EmptyStore();
        std::filesystem::remove(LogPath());
        Rig().BridgeCommand("answer-at " + std::to_string(fault.command) + " 6F00");
        Start();
        EXPECT_TRUE(CardIsPropagated());
        EXPECT_NE(ReadText(LogPath()).find("trying again"), std::string::npos)
            << "the fault did not cost the program a reading";
        program_.reset();
    }
}

TEST_F(CertPropagationTest, CardHeldByAnotherProgramIsReadOnceItIsFree) {
    SCARDHANDLE handle = 0;
    unsigned long protocol = 0;
    ASSERT_EQ(SCardConnect(Context(), Rig().ReaderName().c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                           &handle, &protocol),
              SCARD_S_SUCCESS);
    Start();
    // The program's first look finds the card and cannot connect to it.
    const std::string tried = "The card in reader " + Rig().ReaderName();
    const bool found = WaitUntil([&] { return ReadText(LogPath()).find(tried) != std::string::npos; });
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    ASSERT_TRUE(found) << "the program never tried the card";
    EXPECT_TRUE(CardIsPropagated());
}

// Another process holds the store's lock: each reading waits for it once and
// ends there, so a stop is never held up by a wait per certificate; the warning
// is written once however often the card is tried, and once the lock is free
// the card is propagated.
TEST_F(CertPropagationTest, StoreLockedByAnotherProcessCostsOneWaitPerReading) {
    const auto store = Platform::CertificateStore::OpenInFolder(localData_, "MY");
    ASSERT_NE(store, nullptr);
    const int lock = ::open((store->GetFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Start();
    const bool triedTwice =
        WaitUntil([&] { return CountInLog("is read again in") >= 2; }, std::chrono::seconds(60));
    const std::size_t warnings = CountInLog("The certificate store is locked by another process");
    const std::size_t certificatesTried = CountInLog("was not stored");
    ::close(lock);
    ASSERT_TRUE(triedTwice) << "the program did not read the card twice while the store was locked";
    EXPECT_EQ(warnings, 1u) << "the same warning at every reading";
    EXPECT_EQ(certificatesTried, 0u)
        << "a reading went on to the next certificate after the store was locked";
    EXPECT_TRUE(CardIsPropagated());
}

// A card that is not supported says so for as long as it is in: it is read once per insertion, without an
// error line, and nothing of it is stored. The rig's card beside it is propagated as ever.
TEST_F(CertPropagationTest, AnUnsupportedCardIsReadOncePerInsertionWithoutAnErrorLine) {
    const struct {
        const char* what;
        const char* profile;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a card of an ATR no card class claims", "PlainCard", {}},
        {"a card offering T=0 only", "OrvEidCard", {"--atr", "3B021450"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(LogPath());
        ASSERT_TRUE(InsertSecondCard(c.profile, c.arguments));
        Start();
        const std::string said = "The card in reader " + Rig().EmptyReaderName() + " is not supported";
        ASSERT_TRUE(WaitUntil([&] { return CountInLog(said) == 1; })) << "the card was not found unsupported";
        // Readings repeated after a failure would come 1, 2 and 4 s apart.
        EXPECT_FALSE(WaitUntil([&] { return CountInLog(said) > 1 || CountInLog("Error]") > 0; },
                               std::chrono::seconds(10)))
            << "the card was read again, or an error was logged";
        ASSERT_TRUE(RemoveSecondCard());
        ASSERT_TRUE(InsertSecondCard(c.profile, c.arguments));
        EXPECT_TRUE(WaitUntil([&] { return CountInLog(said) == 2; })) << "the card put back was not read";
        EXPECT_EQ(CountInLog("Error]"), 0u);
        EXPECT_TRUE(CardIsPropagated());
        program_.reset();
        ASSERT_TRUE(RemoveSecondCard());
    }
}

// A blank chip (a chip of a supported class without an applet) refuses its serial number, the first thing a
// reading asks, again when asked once more: that is its answer for as long as it is in. It is read once per
// insertion, the card module's failed call is the only error line, and the program says once why it holds
// no certificates. The rig's card beside it is propagated as ever.
TEST_F(CertPropagationTest, ACardThatRefusesItsSerialNumberIsReadOncePerInsertion) {
    ASSERT_TRUE(InsertSecondCard("BlankChip", {}));
    Start();
    const std::string said = "The card in reader " + Rig().EmptyReaderName() + " refuses its serial number";
    const std::string failedCall = "Function CardReadFile failed";
    ASSERT_TRUE(WaitUntil([&] { return CountInLog(said) == 1; }))
        << "the card's refusal was not taken as final";
    // Readings repeated after a failure would come 1, 2 and 4 s apart.
    EXPECT_FALSE(WaitUntil([&] { return CountInLog(said) > 1 || CountInLog(failedCall) > 1; },
                           std::chrono::seconds(10)))
        << "the card was read again";
    EXPECT_EQ(CountInLog(failedCall), 1u);
    ASSERT_TRUE(RemoveSecondCard());
    ASSERT_TRUE(InsertSecondCard("BlankChip", {}));
    EXPECT_TRUE(WaitUntil([&] { return CountInLog(said) == 2; })) << "the card put back was not read";
    EXPECT_TRUE(CardIsPropagated());
    EXPECT_EQ(CountInLog("Error]"), CountInLog(failedCall));
}

TEST_F(CertPropagationTest, InstalledTreeStartsFromItsUnit) {
    const std::string destination = folder_ + "/destdir";
    ChildProcess install({CMAKE_COMMAND_PATH, "--install", BUILD_TREE}, folder_ + "/program.out",
                         {{"DESTDIR", destination}}, SIGKILL);
    ASSERT_EQ(install.Wait(), 0);

    const std::string unit =
        ReadText(destination + INSTALL_PREFIX + "/lib/systemd/user/orv-certpropagation.service");
    const std::size_t start = unit.find("\nExecStart=");
    ASSERT_NE(start, std::string::npos) << unit;
    std::istringstream words(unit.substr(start + 11, unit.find('\n', start + 1) - start - 11));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], std::string(INSTALL_PREFIX) + "/bin/CertPropagation");
    command[0] = destination + command[0];

    Start(command);
    EXPECT_TRUE(CardIsPropagated());
    EXPECT_TRUE(program_->IsRunning());
}

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
