// CertPropagation left running as a user's session runs it: cards that hold nothing to propagate, cards that
// keep failing, a card another program holds in a transaction, a smart-card service that stops answering. The
// program stays quiet (few readings, one line per state), a busy card holds up only its own reader, and a
// stop ends it whatever another program holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "certprop/tests/CertPropagationFixture.h"

namespace Orv::Middleware::CertPropagation::Testing {
namespace {

using namespace std::chrono_literals;

// The card module logs each read of the container map at debug level: one per reading of a card.
constexpr const char* kReading = "FileName: cmapfile";

class CertPropagationUnattendedTest : public CertPropagationTest {
protected:
    // Waits until the program ends by itself after SIGTERM; its own stop waits about a second for work under
    // way, so this bound is generous.
    ::testing::AssertionResult EndsOnSigterm() {
        program_->Signal(SIGTERM);
        if (WaitUntil([this] { return !program_->IsRunning(); }, 10s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the program is still running 10 s after SIGTERM";
    }
};

// In the first reader an activated card whose certificate files are absent (the card module answers that
// there is no container map), in the second an applet that is not configured (it answers that the card is
// not ready): both are definite answers, so each card is read once while it stays in, and its line is
// written once.
class CertPropagationEmptyCardTest : public CertPropagationUnattendedTest {
protected:
    Orv::Testing::PcscRigOptions RigOptions() const override {
        Orv::Testing::PcscRigOptions options;
        options.bridgeArguments = {"--without-file", "C000C001", "--without-file", "C000C002"};
        return options;
    }
};

TEST_F(CertPropagationEmptyCardTest, CardWithoutCertificatesIsReadOncePerInsertion) {
    ASSERT_TRUE(InsertSecondCard("OrvEidBaseCard"));
    Start();
    const std::string empty = "The card in reader " + Rig().ReaderName() + " holds no certificates.";
    const std::string blank = "The card in reader " + Rig().EmptyReaderName() + " is not activated";
    ASSERT_TRUE(WaitUntil([&] { return CountInLog(kReading) >= 2; }))
        << "the program did not read both cards";
    std::this_thread::sleep_for(10s);  // ten of the program's looks
    EXPECT_EQ(CountInLog(kReading), 2u) << "a card was read more than once";
    EXPECT_EQ(CountInLog(empty), 1u);
    EXPECT_EQ(CountInLog(blank), 1u);
    EXPECT_EQ(CountInLog("trying again"), 0u);
    EXPECT_TRUE(StoredCertificates().empty()) << Describe(StoredCertificates());

    // Taken out and put back, the card is read once more.
    Rig().RemoveCard();
    Rig().InsertCard();
    EXPECT_TRUE(WaitUntil([&] { return CountInLog(empty) == 2; }));
    EXPECT_EQ(CountInLog(kReading), 3u);
}

// A card whose reading keeps failing is tried again after a wait that doubles (1 s, 2 s, 4 s...), with one
// warning for the lasting failure; once the card answers again it is propagated.
TEST_F(CertPropagationUnattendedTest, CardThatKeepsFailingIsTriedLessAndLessOftenWithOneWarning) {
    Rig().BridgeCommand("answer-ins B0 6F00");  // every READ BINARY fails: the serial number cannot be read
    Start();
    const std::string warning = "The containers of the card in reader " + Rig().ReaderName() +
                                " cannot be read (error 0x8010001F); trying again.";
    ASSERT_TRUE(WaitUntil([&] { return CountInLog(warning) > 0; })) << "the program never read the card";
    std::this_thread::sleep_for(12s);
    const std::size_t readings = CountInLog(kReading);
    // Readings at about 0, 1, 3 and 7 s: five leave room for a slow machine; a reading a second would be 13.
    EXPECT_GE(readings, 2u) << "the card was not tried again";
    EXPECT_LE(readings, 5u) << "the card was tried without a growing wait";
    EXPECT_EQ(CountInLog(warning), 1u) << "the same warning at every reading";

    Rig().BridgeCommand("clear-faults");
    EXPECT_TRUE(CardIsPropagated());
}

// Another program holds the card in the first reader in a transaction: the card in the second reader is
// propagated all the same, and SIGTERM ends the program although its reading of the held card cannot go on.
TEST_F(CertPropagationUnattendedTest, CardHeldInATransactionHoldsUpNeitherOtherReadersNorTheStop) {
    ASSERT_TRUE(InsertSecondCard("OrvEidCard"));
    SCARDHANDLE handle = 0;
    unsigned long protocol = 0;
    ASSERT_EQ(SCardConnect(Context(), Rig().ReaderName().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                           &handle, &protocol),
              SCARD_S_SUCCESS);
    ASSERT_EQ(SCardBeginTransaction(handle), SCARD_S_SUCCESS);
    Start();
    EXPECT_TRUE(CardIsPropagated()) << "the card in the second reader";
    EXPECT_TRUE(EndsOnSigterm());
    SCardEndTransaction(handle, SCARD_LEAVE_CARD);
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
}

// The smart-card service stops answering (it is stopped with SIGSTOP): SIGTERM still ends the program.
TEST_F(CertPropagationUnattendedTest, SmartCardServiceThatStopsAnsweringDoesNotHoldUpTheStop) {
    Start();
    ASSERT_TRUE(CardIsPropagated());
    // The rig's pcscd writes its process id beside its socket.
    const char* socket = std::getenv("PCSCLITE_CSOCK_NAME");
    ASSERT_NE(socket, nullptr);
    pid_t pcscd = 0;
    std::ifstream(std::filesystem::path(socket).parent_path() / "pcscd.pid") >> pcscd;
    ASSERT_GT(pcscd, 0);
    ASSERT_EQ(::kill(pcscd, SIGSTOP), 0);
    // The program's next look, a second later, waits for the service.
    std::this_thread::sleep_for(2s);
    const bool ended = EndsOnSigterm();
    ::kill(pcscd, SIGCONT);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
