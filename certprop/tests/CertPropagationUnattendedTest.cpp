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
#include <vector>

#include "certprop/tests/CertPropagationFixture.h"

namespace Orv::Middleware::CertPropagation::Testing {
namespace {

using namespace std::chrono_literals;

// The card module logs each read of the container map at debug level: one per reading of a card.
constexpr const char* kReading = "FileName: cmapfile";

// The program's bar for a stop, whatever another program or pcscd does: it has ended within two seconds of
// SIGTERM (its own stop gives up on work under way after one second and on its way out after one and a half).
constexpr auto kStopBound = 2s;

class CertPropagationUnattendedTest : public CertPropagationTest {
protected:
    ::testing::AssertionResult EndsOnSigterm() {
        const auto start = std::chrono::steady_clock::now();
        program_->Signal(SIGTERM);
        const bool ended = WaitUntil([this] { return !program_->IsRunning(); }, kStopBound);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (ended && took <= kStopBound) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the program was still running " << took.count() << " ms after SIGTERM";
    }

    pid_t PcscdPid() const {
        // The rig's pcscd writes its process id beside its socket.
        const char* socket = std::getenv("PCSCLITE_CSOCK_NAME");
        pid_t pcscd = 0;
        if (socket != nullptr)
            std::ifstream(std::filesystem::path(socket).parent_path() / "pcscd.pid") >> pcscd;
        return pcscd;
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
// warning for the lasting failure; once the card answers again it is propagated. The gaps between readings
// show the doubling: each is at least its wait, and at most that wait plus a look's period and some slack.
TEST_F(CertPropagationUnattendedTest, CardThatKeepsFailingIsTriedLessAndLessOftenWithOneWarning) {
    Rig().BridgeCommand("answer-ins B0 6F00");  // every READ BINARY fails: the serial number cannot be read
    Start();
    const std::string warning = "The containers of the card in reader " + Rig().ReaderName() +
                                " cannot be read (error 0x8010001F); trying again.";
    // When each reading started, as the log shows it.
    std::vector<std::chrono::steady_clock::time_point> readings;
    const bool seen = WaitUntil(
        [&] {
            const std::size_t count = CountInLog(kReading);
            while (readings.size() < count) readings.push_back(std::chrono::steady_clock::now());
            return readings.size() >= 4;
        },
        20s);
    ASSERT_TRUE(seen) << "only " << readings.size() << " readings";
    const std::chrono::milliseconds waits[] = {1s, 2s, 4s};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(readings[i + 1] - readings[i]);
        EXPECT_GE(gap, waits[i] - 100ms) << "reading " << i + 2 << " came too early";
        EXPECT_LE(gap, waits[i] + 2500ms) << "reading " << i + 2 << " came too late";
    }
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

// The smart-card service stops answering (it is stopped with SIGSTOP) at some moment before SIGTERM: right
// before it, while the program sleeps between two looks, so that nothing but its way out meets the stopped
// service; half a second before; and long enough before for a look to be waiting for the service. SIGTERM
// ends the program in time at each moment.
TEST_F(CertPropagationUnattendedTest, SmartCardServiceThatStopsAnsweringDoesNotHoldUpTheStop) {
    const pid_t pcscd = PcscdPid();
    ASSERT_GT(pcscd, 0);
    for (const auto stoppedBefore : {0ms, 500ms, 1500ms}) {
        SCOPED_TRACE("pcscd stopped " + std::to_string(stoppedBefore.count()) + " ms before SIGTERM");
        const std::size_t propagated = CountInLog("Propagated ");
        Start();
        ASSERT_TRUE(WaitUntil([&] { return CountInLog("Propagated ") > propagated; }))
            << "the program did not read the card";
        ASSERT_EQ(::kill(pcscd, SIGSTOP), 0);
        std::this_thread::sleep_for(stoppedBefore);
        const bool ended = EndsOnSigterm();
        ::kill(pcscd, SIGCONT);
        EXPECT_TRUE(ended);
        program_.reset();
    }
}

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
