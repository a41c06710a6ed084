// The card module's certificate watcher against simulated cards in the scripted PC/SC, a fake console user
// and a store folder of the test's own: which certificates are named and deleted, when entries go (not while
// another process holds the store's lock), the timer, and impersonation that always ends with the tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "cardmodule/CertificateWatcher.h"
#include "terminal/Logger.h"
#include "testing/support/WatcherFixture.h"

namespace Orv::Middleware::Mindel {
namespace {

using Platform::KeyProviderInfo;
using Testing::SerialText;
using Testing::StoreLockHolder;
using Testing::WaitFor;
using Testing::WatcherFixture;
namespace Sim = Orv::CardSim;

// The process's log written to a file of the test's own while the object lives.
class ScopedLogFile {
public:
    ScopedLogFile() {
        char pattern[] = "/tmp/orv-watcher-log-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::filesystem::create_directories(folder_ + "/ORV/Vestrima Middleware");
        std::ofstream(folder_ + "/ORV/Vestrima Middleware/log.cfg")
            << "[Log]\nIsEnabled=true\nLogLevel=DEBUG\n[LogBackends]\nDEFAULT=" << folder_ << "/test.log\n";
        if (const char* previous = std::getenv("ORV_PROGRAM_FILES")) previous_ = previous;
        setenv("ORV_PROGRAM_FILES", folder_.c_str(), 1);
        Terminal::LogManager::Instance().Reload();
    }
    ~ScopedLogFile() {
        if (previous_)
            setenv("ORV_PROGRAM_FILES", previous_->c_str(), 1);
        else
            unsetenv("ORV_PROGRAM_FILES");
        Terminal::LogManager::Instance().Reload();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedLogFile(const ScopedLogFile&) = delete;
    ScopedLogFile& operator=(const ScopedLogFile&) = delete;

    std::size_t Count(const std::string& text) const {
        std::ifstream in(folder_ + "/test.log");
        std::stringstream content;
        content << in.rdbuf();
        const std::string all = content.str();
        std::size_t found = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
        return found;
    }

private:
    std::string folder_;
    std::optional<std::string> previous_;
};

class CertificateWatcherTest : public WatcherFixture {
protected:
    void TearDown() override {
        watcher.reset();
        WatcherFixture::TearDown();
    }
    void MakeWatcher() { watcher = std::make_unique<CertificateWatcher>(true); }
    std::unique_ptr<CertificateWatcher> watcher;
};

TEST_F(CertificateWatcherTest, NamesACardsCertificatesOnceAndDeletesThemAfterRemoval) {
    const std::string a = SerialText(cardA.Profile());
    const std::string b = SerialText(cardB.Profile());
    auto named = AddPropagated("Card Holder", a);
    auto alreadyNamed = AddPropagated("Second", a, "Mine");
    auto ofB = AddPropagated("Other Holder", b);
    auto otherProvider = AddCertificate("Foreign", KeyProviderInfo{HexCardId(a), "Some Software Provider"});
    std::string lowerId = HexCardId(a);
    for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto lowerCase = AddCertificate("Lower", KeyProviderInfo{lowerId, SmartCardProviderName});
    auto noProvider = AddCertificate("Plain", std::nullopt);

    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardB);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", a);
    watcher->RegisterCard("Reader 1", b);
    EXPECT_TRUE(watcher->IsTimerRunning());

    watcher->SweepUserStore();
    EXPECT_EQ(FriendlyName(named), "Card Holder (Signing)");
    EXPECT_EQ(FriendlyName(alreadyNamed), "Mine");
    EXPECT_EQ(FriendlyName(ofB), "Other Holder (Signing)");
    for (const auto& untouched : {otherProvider, lowerCase, noProvider})
        EXPECT_EQ(FriendlyName(untouched), "");
    EXPECT_TRUE(watcher->GetCards().at(HexCardId(a)).namesUpdated);

    // Named once: a certificate propagated later waits for the card's next registration.
    auto later = AddPropagated("Later", a);
    watcher->SweepUserStore();
    EXPECT_EQ(FriendlyName(later), "");
    watcher->RegisterCard("Reader 0", a);
    EXPECT_FALSE(watcher->GetCards().at(HexCardId(a)).namesUpdated);
    watcher->SweepUserStore();
    EXPECT_EQ(FriendlyName(later), "Later (Signing)");

    pcsc.RemoveCard("Reader 0");
    watcher->SweepUserStore();
    for (const auto& gone : {named, alreadyNamed, later}) EXPECT_FALSE(InStore(gone));
    for (const auto& kept : {ofB, otherProvider, lowerCase, noProvider}) EXPECT_TRUE(InStore(kept));
    EXPECT_EQ(watcher->GetCards().count(HexCardId(a)), 0u);
    EXPECT_TRUE(watcher->IsTimerRunning());

    pcsc.RemoveCard("Reader 1");
    watcher->SweepUserStore();
    EXPECT_FALSE(InStore(ofB));
    EXPECT_TRUE(watcher->GetCards().empty());
    EXPECT_FALSE(watcher->IsTimerRunning());
    // Every tick that opened the store gave the identity back on the same thread.
    EXPECT_GT(session.ImpersonationCount(), 0);
    EXPECT_EQ(session.ImpersonationCount(), session.RevertCount());
    EXPECT_FALSE(Platform::Testing::FakeConsoleSession::IsImpersonating());
}

TEST_F(CertificateWatcherTest, RegistrationsThatLeaveNoEntry) {
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    {
        CertificateWatcher outsideTheHost(CertificateWatcher::IsWatchingAllowed());
        outsideTheHost.RegisterCard("Reader 0", SerialText(cardA.Profile()));
        EXPECT_TRUE(outsideTheHost.GetCards().empty());
        EXPECT_FALSE(outsideTheHost.IsTimerRunning());
    }
    MakeWatcher();
    watcher->RegisterCard("Unknown reader", SerialText(cardA.Profile()));
    watcher->RegisterCard("Reader 0", "ABC");  // odd length: no hex card id
    watcher->RegisterCard("Reader 0", "XYZW");
    EXPECT_TRUE(watcher->GetCards().empty());
    watcher->RegisterCard("Reader 0", SerialText(cardA.Profile()));
    watcher->RegisterCard("Reader 0", SerialText(cardA.Profile()));
    EXPECT_EQ(watcher->GetCards().size(), 1u);
}

TEST_F(CertificateWatcherTest, AbsentCardWaitsForAConsoleUserAndAMovedCardStaysPresent) {
    const std::string a = SerialText(cardA.Profile());
    auto certificate = AddPropagated("Card Holder", a);
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", a);
    watcher->SweepUserStore();

    // Moved to the other reader between two ticks: still present.
    pcsc.RemoveCard("Reader 0");
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardA);
    watcher->SweepUserStore();
    EXPECT_TRUE(InStore(certificate));
    EXPECT_EQ(watcher->GetCards().size(), 1u);

    pcsc.RemoveCard("Reader 1");
    session.SetConsoleUser(std::nullopt);
    for (int tick = 0; tick < 3; ++tick) watcher->SweepUserStore();
    session.SetConsoleUser(Platform::ConsoleUser{1000, 1000, "holder", root});
    session.FailImpersonation(1);
    watcher->SweepUserStore();
    EXPECT_TRUE(InStore(certificate));
    EXPECT_EQ(watcher->GetCards().size(), 1u);
    EXPECT_TRUE(watcher->IsTimerRunning());

    watcher->SweepUserStore();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_TRUE(watcher->GetCards().empty());
}

TEST_F(CertificateWatcherTest, EmptyStoreNamesNothingAndForgetsAbsentCards) {
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", SerialText(cardA.Profile()));
    watcher->RegisterCard("Reader 0", SerialText(cardB.Profile()));  // not in any reader
    watcher->SweepUserStore();
    const auto cards = watcher->GetCards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards.at(HexCardId(SerialText(cardA.Profile()))).namesUpdated);
}

// Another process holding the store's lock neither loses a deletion nor a naming: the entry stays as it was
// and the first tick that gets the lock does the work.
TEST_F(CertificateWatcherTest, ALockedStoreLeavesTheEntryForALaterTick) {
    const std::string a = SerialText(cardA.Profile());
    auto certificate = AddPropagated("Card Holder", a);
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", a);

    const auto sweepWhileLocked = [this] {
        const int held = open((store->GetFolder() + "/.lock").c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Platform::CertificateStore::SetLockWait(std::chrono::milliseconds(100));
        watcher->SweepUserStore();
        close(held);
        Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    };
    sweepWhileLocked();
    EXPECT_FALSE(watcher->GetCards().at(HexCardId(a)).namesUpdated);
    watcher->SweepUserStore();
    EXPECT_EQ(FriendlyName(certificate), "Card Holder (Signing)");

    pcsc.RemoveCard("Reader 0");
    sweepWhileLocked();
    EXPECT_TRUE(InStore(certificate));
    EXPECT_EQ(watcher->GetCards().count(HexCardId(a)), 1u);
    EXPECT_TRUE(watcher->IsTimerRunning());
    EXPECT_EQ(session.ImpersonationCount(), session.RevertCount());

    watcher->SweepUserStore();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_TRUE(watcher->GetCards().empty());
}

// Another user's session at the console, whom this process may not act for (it runs as one user): the store
// is left alone as if nobody were at the console, which is said once, at information level, each time it
// begins. A failure to act for the process's own user is a real failure and stays a warning.
TEST_F(CertificateWatcherTest, AConsoleOfAnotherUserIsNotedOnceAndRealFailuresAreWarned) {
    const ScopedLogFile log;
    const std::string a = SerialText(cardA.Profile());
    const std::string b = SerialText(cardB.Profile());
    auto ofA = AddPropagated("A", a);
    auto ofB = AddPropagated("B", b);
    const auto ownUid = static_cast<std::uint32_t>(geteuid());
    const Platform::ConsoleUser ownUser{ownUid, ownUid, "holder", root};
    const Platform::ConsoleUser anotherUser{ownUid + 1, ownUid + 1, "somebody", root};
    const std::string noted = "The console belongs to another user";
    const std::string refused = "Unable to impersonate user. Error 1.";
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardB);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", a);
    watcher->RegisterCard("Reader 1", b);
    watcher->SweepUserStore();
    pcsc.RemoveCard("Reader 0");

    const auto sweepAsAnotherUsersConsole = [&](int ticks) {
        session.SetConsoleUser(anotherUser);
        for (int tick = 0; tick < ticks; ++tick) {
            session.FailImpersonation(EPERM);  // as setfsuid refuses a user other than our own
            watcher->SweepUserStore();
        }
    };
    sweepAsAnotherUsersConsole(5);
    EXPECT_TRUE(InStore(ofA));
    EXPECT_EQ(log.Count(refused), 0u);
    EXPECT_EQ(log.Count(noted), 1u);

    // A refusal for our own user is no such case.
    session.SetConsoleUser(ownUser);
    session.FailImpersonation(EPERM);
    watcher->SweepUserStore();
    EXPECT_EQ(log.Count(refused), 1u);
    EXPECT_TRUE(InStore(ofA));

    // Back at the console: the deletion is done; away again, it is said once more.
    watcher->SweepUserStore();
    EXPECT_FALSE(InStore(ofA));
    pcsc.RemoveCard("Reader 1");
    sweepAsAnotherUsersConsole(3);
    EXPECT_TRUE(InStore(ofB));
    EXPECT_EQ(log.Count(noted), 2u);
    EXPECT_EQ(log.Count(refused), 1u);
}

// The card is taken out and put back while a deletion waits for the store's lock, and its certificates are
// still (or again, as the propagation stores them) in the store: once the deletion holds the lock it looks
// at the readers again, finds the card and deletes nothing. Twenty rounds, none may lose the certificates.
TEST_F(CertificateWatcherTest, ACardBackBeforeTheDeletionHadTheStoreKeepsItsCertificates) {
    const std::string a = SerialText(cardA.Profile());
    auto certificate = AddPropagated("Card Holder", a);
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    MakeWatcher();
    watcher->RegisterCard("Reader 0", a);
    watcher->SweepUserStore();
    Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    for (int round = 0; round < 20; ++round) {
        StoreLockHolder held(*store);
        pcsc.RemoveCard("Reader 0");
        const int opened = session.ImpersonationCount();
        std::thread tick([&] { watcher->SweepUserStore(); });
        const bool waiting = WaitFor([&] { return session.ImpersonationCount() > opened; });
        Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
        held.Release();
        tick.join();
        ASSERT_TRUE(waiting) << "round " << round << ": the tick never went for the store";
        ASSERT_TRUE(InStore(certificate)) << "round " << round << ": the certificates of a present card went";
        ASSERT_EQ(watcher->GetCards().count(HexCardId(a)), 1u) << "round " << round;
    }
    pcsc.RemoveCard("Reader 0");
    watcher->SweepUserStore();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_TRUE(watcher->GetCards().empty());
}

TEST(FriendlyNameTest, CommonNameAndUnitFromTheSubject) {
    const struct {
        const char* subject;
        const char* name;
    } cases[] = {
        {"C=XX, O=Example, OU=Signing, CN=Card Holder", "Card Holder (Signing)"},
        {"C=XX, CN=Card Holder, OU=Signing, O=Example", "Card Holder (Signing)"},
        {"C=XX, O=Example, CN=Card Holder", "Card Holder"},
        {"C=XX, OU=\"Sales, East\", CN=\"Doe, Jane\"", "Doe, Jane (Sales, East)"},
        {"C=XX, O=Example, OU=Signing", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FriendlyNameFromSubject(c.subject), c.name) << c.subject;
}

TEST(HexCardIdTest, IsTheUpperCaseMd5OfTheDecodedSerial) {
    // MD5 of the four bytes 00 01 02 03.
    EXPECT_EQ(HexCardId("00010203"), "37B59AFD592725F9305E484A5D7F5168");
    EXPECT_EQ(HexCardId("0a0B"), HexCardId("0A0B"));
}

}  // namespace
}  // namespace Orv::Middleware::Mindel
