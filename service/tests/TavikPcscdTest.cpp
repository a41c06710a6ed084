// Tavik as the service manager runs it, against the private pcscd: the program itself in a session whose
// console user keeps the test's store, with the rig's card in one reader and, where a test needs it, a second
// simulated card in the other. The test puts a card's certificates into the store as the smart-card provider
// propagates them (container names from the card id: MD5 over the serial number's bytes), takes cards out and
// checks what the service deleted, what it logged, and how fast SIGTERM ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CertificateStore.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/CardIds.h"
#include "testing/support/SessionPrograms.h"
#include "testing/support/TestCertificates.h"

namespace Orv::Middleware::Service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Orv::Testing::CardId;
using Orv::Testing::ChildProcess;
using Orv::Testing::CountOf;
using Orv::Testing::kSecondSerial;
using Orv::Testing::ReadText;
using Orv::Testing::WaitUntil;

// The bar for a stop, whatever another program holds: the program has ended within two seconds of
// SIGTERM (it needs about one at most, the time pcscd is given to list the readers).
constexpr auto kStopBound = 2s;

const CardSim::Bytes kThirdSerial{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
                                  0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70};

class TavikPcscdTest : public Orv::Testing::PcscdTest {
protected:
    void SetUp() override {
        PcscdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char pattern[] = "/tmp/orv-tavik-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        const std::string home = folder_ + "/home";
        fs::create_directories(home + "/.local/share");
        const std::string programs = Orv::Testing::MakeProgramFiles(folder_, LogPath());
        environment_ = {
            {"HOME", home}, {"ORV_PROGRAM_FILES", programs}, {"NOTIFY_SOCKET", folder_ + "/notify"}};
        session_ = std::make_unique<Orv::Testing::ConsoleSessionFiles>(folder_, home);
        store_ = Platform::CertificateStore::OpenInFolder(home + "/.local/share", "MY");
        ASSERT_NE(store_, nullptr);
    }

    void TearDown() override {
        if (pcscdStopped_) ::kill(Rig().PcscdPid(), SIGCONT);
        program_.reset();
        holder_.reset();
        secondCard_.reset();
        if (HasFailure() && !folder_.empty()) std::cerr << "--- log:\n" << ReadText(LogPath()) << std::endl;
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
        PcscdTest::TearDown();
    }

    std::string LogPath() const { return folder_ + "/programs.log"; }

    void StartTavik() {
        program_ = std::make_unique<ChildProcess>(session_->Wrap({TAVIK_PROGRAM}), folder_ + "/program.out",
                                                  environment_, SIGKILL);
    }

    // Two certificates as the provider propagates them from the card with this serial number.
    std::vector<std::shared_ptr<Platform::StoreCertificate>> Propagate(const CardSim::Bytes& serialNumber) {
        std::vector<std::shared_ptr<Platform::StoreCertificate>> added;
        for (const char* container : {"/01/02", "/02/01"}) {
            auto certificate = store_->AddEncodedCertificate(
                Platform::Testing::MakeCertificate({{"CN", CardSim::ToHex(serialNumber) + container}},
                                                   ++serial_),
                Platform::AddDisposition::New);
            EXPECT_NE(certificate, nullptr);
            if (!certificate) continue;
            Platform::KeyProviderInfo info;
            info.containerName = CardId(serialNumber) + container;
            info.providerName = "Microsoft Base Smart Card Crypto Provider";
            info.providerType = 1;
            EXPECT_TRUE(store_->SetKeyProviderInfo(*certificate, info));
            added.push_back(certificate);
        }
        return added;
    }

    bool InStore(const std::vector<std::shared_ptr<Platform::StoreCertificate>>& certificates) const {
        const auto present = store_->Enumerate();
        for (const auto& certificate : certificates)
            for (const auto& entry : present)
                if (entry->GetThumbprint() == certificate->GetThumbprint()) return true;
        return false;
    }

    // The service logs "Card inserted" for an occupied reader at every poll, before it reads the card: the
    // second line means the poll that read the card is over.
    ::testing::AssertionResult CardIsRemembered(const std::string& reader) const {
        const std::string line = "Card inserted ( " + reader + ").";
        if (WaitUntil([&] { return CountOf(ReadText(LogPath()), line) >= 2; }, 20s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the service never finished a poll that saw the card in " << reader;
    }

    // A simulated card with its own serial number in the rig's other reader.
    void InsertSecondCard(const CardSim::Bytes& serialNumber) {
        secondCard_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{CARDSIM_VPCD, "--port", std::to_string(Rig().Port() + 1), "--serial",
                                     CardSim::ToHex(serialNumber)},
            folder_ + "/second-card.out");
        ASSERT_TRUE(WaitForSecondReader(true))
            << "the second card never showed in " << Rig().EmptyReaderName();
    }

    bool WaitForSecondReader(bool present) {
        return WaitUntil([&] {
            SCARD_READERSTATE state{};
            state.szReader = Rig().EmptyReaderName().c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            if (SCardGetStatusChange(Context(), 0, &state, 1) != SCARD_S_SUCCESS) return false;
            return ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present;
        });
    }

    // Another program holds the card of the other reader.
    void HoldSecondCard(const char* how) {
        ASSERT_TRUE(Orv::Testing::HoldCard(holder_, CARD_HOLDER, Rig().EmptyReaderName(), how,
                                           folder_ + "/holder.out"));
    }

    std::string folder_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<Orv::Testing::ConsoleSessionFiles> session_;
    std::unique_ptr<Platform::CertificateStore> store_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<ChildProcess> secondCard_;
    std::unique_ptr<ChildProcess> holder_;
    bool pcscdStopped_ = false;
    long serial_ = 0;
};

TEST_F(TavikPcscdTest, ACardAnotherProgramHoldsDelaysNeitherTheOtherReadersDeletionNorTheStop) {
    InsertSecondCard(kSecondSerial);
    HoldSecondCard("transaction");
    const auto certificates = Propagate(CardSim::Profiles::OrvEidCard().serialNumber);
    StartTavik();
    ASSERT_TRUE(CardIsRemembered(Rig().ReaderName()));

    Rig().RemoveCard();
    EXPECT_TRUE(WaitUntil([&] { return !InStore(certificates); }, 20s))
        << "the removed card's certificates stayed";
    const auto stop = program_->Stop();
    EXPECT_LT(stop, kStopBound) << "SIGTERM took " << stop.count() << " ms";
}

TEST_F(TavikPcscdTest, APcscdThatStopsAnsweringDoesNotHoldTheStop) {
    StartTavik();
    ASSERT_TRUE(CardIsRemembered(Rig().ReaderName()));
    ASSERT_EQ(::kill(Rig().PcscdPid(), SIGSTOP), 0);
    pcscdStopped_ = true;
    // Long enough for the next poll to be waiting for pcscd.
    std::this_thread::sleep_for(2s);
    const auto stop = program_->Stop();
    EXPECT_LT(stop, kStopBound) << "SIGTERM took " << stop.count() << " ms";
}

// The store refuses the deletion at the removal (its folder cannot be written): the card stays remembered,
// and once the folder can be written again a later try deletes its certificates. The warnings come with the
// first try only; the later ones are logged at debug level.
TEST_F(TavikPcscdTest, ADeletionTheStoreRefusesIsTriedAgainLater) {
    const auto certificates = Propagate(CardSim::Profiles::OrvEidCard().serialNumber);
    StartTavik();
    ASSERT_TRUE(CardIsRemembered(Rig().ReaderName()));
    ASSERT_TRUE(Orv::Testing::MakeReadOnly(program_->Pid(), store_->GetFolder()));

    Rig().RemoveCard();
    const std::string refused = "Tavik : Unable to delete certificate in store.";
    const bool triedTwice =
        WaitUntil([&] { return CountOf(ReadText(LogPath()), "Debug]: " + refused) >= 2; }, 20s);
    ASSERT_TRUE(Orv::Testing::MakeWritableAgain(program_->Pid(), store_->GetFolder()));
    ASSERT_TRUE(triedTwice) << "the refused deletion was not tried again";
    EXPECT_TRUE(InStore(certificates));

    EXPECT_TRUE(WaitUntil([&] { return !InStore(certificates); }, 20s)) << "the deletion was lost";
    // The line follows the deletion that the store already shows.
    EXPECT_TRUE(WaitUntil([&] { return ReadText(LogPath()).find("are deleted now.") != std::string::npos; }))
        << "the deletion was not logged";
    EXPECT_EQ(CountOf(ReadText(LogPath()), "Warning]: " + refused), 2u)
        << "one warning per certificate, at the first try only";
}

// A card exchanged for another within one poll has left its reader: its certificates go while the other card
// is in.
TEST_F(TavikPcscdTest, ACardExchangedWithinOnePollLosesItsCertificates) {
    const auto certificates = Propagate(kSecondSerial);
    const auto ofTheOther = Propagate(kThirdSerial);
    InsertSecondCard(kSecondSerial);
    StartTavik();
    ASSERT_TRUE(CardIsRemembered(Rig().EmptyReaderName()));

    secondCard_->Stop();
    ASSERT_TRUE(WaitForSecondReader(false));
    InsertSecondCard(kThirdSerial);
    EXPECT_TRUE(WaitUntil([&] { return !InStore(certificates); }, 20s))
        << "the exchanged card's certificates stayed";
    EXPECT_TRUE(InStore(ofTheOther));
}

// A remembered card is taken out and a card that cannot be it put into its reader: a blank chip (an
// applet-less chip of a supported class, which refuses the serial-number read), or a card that offers T=0
// only, which cannot be connected. The card's certificates go while the other card stays in. The store is
// locked meanwhile, so that a poll of the empty reader cannot delete them before the other card is in.
TEST_F(TavikPcscdTest, ACardThatCannotBeTheRememberedOneInItsPlaceLetsItsCertificatesGo) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a blank chip", {"--profile", "BlankChip"}},
        {"a card offering T=0 only", {"--atr", "3B021450"}},
    };
    StartTavik();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto certificates = Propagate(kSecondSerial);
        InsertSecondCard(kSecondSerial);
        const std::string remembered = "Card inserted ( " + Rig().EmptyReaderName() + ").";
        const std::size_t polls = CountOf(ReadText(LogPath()), remembered);
        // A poll that saw the card has ended, and read it, once two more have begun.
        ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(LogPath()), remembered) >= polls + 3; }, 20s));

        const int lock = ::open((store_->GetFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        secondCard_->Stop();
        ASSERT_TRUE(WaitForSecondReader(false));
        std::vector<std::string> command{CARDSIM_VPCD, "--port", std::to_string(Rig().Port() + 1)};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        secondCard_ = std::make_unique<ChildProcess>(command, folder_ + "/second-card.out");
        const bool inserted = WaitForSecondReader(true);
        ::close(lock);
        ASSERT_TRUE(inserted) << "the other card never showed in " << Rig().EmptyReaderName();
        const auto in = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitUntil([&] { return !InStore(certificates); }, 20s))
            << "the certificates of the card it replaced stayed";
        std::cout << c.what << ": the certificates went "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           in)
                         .count()
                  << " ms after it was in" << std::endl;
        secondCard_->Stop();
        ASSERT_TRUE(WaitForSecondReader(false));
    }
}

// The service's first look at the card meets one 6F00 at the READ BINARY of its serial-number file: the card
// is looked at again, remembered, and its certificates go once it is taken out.
TEST_F(TavikPcscdTest, ACardWhoseSerialNumberReadFailsOnceIsRememberedAndItsCertificatesGoWithIt) {
    const auto certificates = Propagate(CardSim::Profiles::OrvEidCard().serialNumber);
    Rig().BridgeCommand("answer-at 4 6F00");
    StartTavik();
    const std::string reader = "The card in reader " + Rig().ReaderName();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = ReadText(LogPath());
        return CountOf(log, reader + " cannot be read now (") + CountOf(log, "Card not supported!") >= 1;
    })) << "the fault missed the service's look at the card";
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(LogPath()), reader + " is identified.") >= 1; }, 20s))
        << "the card was never looked at again";
    EXPECT_TRUE(InStore(certificates));

    Rig().RemoveCard();
    EXPECT_TRUE(WaitUntil([&] { return !InStore(certificates); }, 20s))
        << "the removed card's certificates stayed";
}

}  // namespace
}  // namespace Orv::Middleware::Service
