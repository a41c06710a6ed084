// The card module's certificate watcher against simulated cards in the scripted PC/SC, a fake console user
// and a store folder of the test's own: which certificates are named and deleted, when entries go (not while
// another process holds the store's lock), the timer, and impersonation that always ends with the tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "cardmodule/CertificateWatcher.h"
#include "testing/support/WatcherFixture.h"

namespace Orv::Middleware::Mindel {
namespace {

using Platform::KeyProviderInfo;
using Testing::SerialText;
using Testing::WatcherFixture;
namespace Sim = Orv::CardSim;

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
