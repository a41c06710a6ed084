// The clean-up service's watcher against simulated cards in the scripted PC/SC, a fake console user and a
// store folder of the test's own: which cards are remembered, which certificates go when a card's reader is
// found empty, and what happens without a console user, with the store locked, or with a FIFO in the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/CertificateWatcher.h"
#include "service/Tavik.h"
#include "testing/support/WatcherFixture.h"

namespace Orv::Middleware::Service {
namespace {

using Mindel::HexCardId;
using Mindel::SmartCardProviderName;
using Mindel::Testing::SerialText;
using Mindel::Testing::StoreLockHolder;
using Mindel::Testing::WaitFor;
using Platform::KeyProviderInfo;
namespace Sim = Orv::CardSim;

class TavikWatcherTest : public Mindel::Testing::WatcherFixture {
protected:
    void TearDown() override {
        watcher.reset();
        WatcherFixture::TearDown();
    }
    // Polled, not timed: the card is taken out once the worker has read it and finished that poll.
    void RemoveCardOnceRemembered(Sim::SimulatedCard& card, const std::string& reader) {
        ASSERT_TRUE(WaitFor([&] { return !card.Trace().empty(); })) << "the worker never read the card";
        // A few reader listings later the poll that read the card is over and the card is remembered.
        const std::size_t listings = pcsc.CallCount(Platform::Testing::PcscFunction::ListReaders);
        ASSERT_TRUE(WaitFor(
            [&] { return pcsc.CallCount(Platform::Testing::PcscFunction::ListReaders) >= listings + 4; }));
        pcsc.RemoveCard(reader);
    }
    CertificateWatcher& Watcher() {
        if (!watcher) watcher = std::make_unique<CertificateWatcher>();
        return *watcher;
    }
    std::unique_ptr<CertificateWatcher> watcher;
};

TEST_F(TavikWatcherTest, ARemovedCardLosesExactlyItsPropagatedCertificates) {
    const std::string a = SerialText(cardA.Profile());
    const std::string b = SerialText(cardB.Profile());
    auto first = AddPropagated("Card Holder", a);
    auto second = AddPropagated("Card Holder 2", a, "Named");
    auto ofB = AddPropagated("Other", b);
    std::string lowerId = HexCardId(a);
    for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto lowerCase = AddCertificate("Lower", KeyProviderInfo{"x" + lowerId, SmartCardProviderName});
    auto otherProvider = AddCertificate("Foreign", KeyProviderInfo{HexCardId(a), "Another Provider"});

    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardB);
    Watcher().HandleCardEvents();
    Watcher().HandleCardEvents();  // a remembered card stays remembered once
    EXPECT_EQ(Watcher().GetSerialNumbers(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 2u);
    EXPECT_EQ(session.ImpersonationCount(), 0);  // nothing to delete, no store access

    pcsc.RemoveCard("Reader 0");
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(first));
    EXPECT_FALSE(InStore(second));
    for (const auto& kept : {ofB, lowerCase, otherProvider}) EXPECT_TRUE(InStore(kept));
    EXPECT_EQ(Watcher().GetSerialNumbers(), (std::vector<std::string>{b}));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 1u);
    EXPECT_EQ(session.ImpersonationCount(), session.RevertCount());
    EXPECT_FALSE(Platform::Testing::FakeConsoleSession::IsImpersonating());

    // Inserted again: remembered again, since its serial was forgotten with the deletion.
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    EXPECT_EQ(Watcher().GetSerialNumbers(), (std::vector<std::string>{b, a}));
}

// A card exchanged between two polls has left its reader: the poll that finds the other card deletes the old
// card's certificates. The same card taken out and put back is still the card remembered there.
TEST_F(TavikWatcherTest, ACardExchangedBetweenTwoPollsIsHandledAsRemoved) {
    auto ofA = AddPropagated("A", SerialText(cardA.Profile()));
    auto ofB = AddPropagated("B", SerialText(cardB.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    pcsc.RemoveCard("Reader 0");
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    EXPECT_TRUE(InStore(ofA));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 1u);

    // Exchanged between two polls: the reader is occupied at both.
    pcsc.RemoveCard("Reader 0");
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardB);
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(ofA));
    EXPECT_TRUE(InStore(ofB));
    EXPECT_EQ(Watcher().GetSerialNumbers(), (std::vector<std::string>{SerialText(cardB.Profile())}));
    pcsc.RemoveCard("Reader 0");
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(ofB));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);
    EXPECT_TRUE(Watcher().GetSerialNumbers().empty());
}

TEST_F(TavikWatcherTest, WithoutAConsoleUserTheDeletionWaitsForALaterPoll) {
    auto certificate = AddPropagated("Card Holder", SerialText(cardA.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    pcsc.RemoveCard("Reader 0");
    session.SetConsoleUser(std::nullopt);
    Watcher().HandleCardEvents();
    session.SetConsoleUser(Platform::ConsoleUser{1000, 1000, "holder", root});
    session.FailQueryUser(2);
    Watcher().HandleCardEvents();
    EXPECT_TRUE(InStore(certificate));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 1u);

    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);
}

TEST_F(TavikWatcherTest, UnsupportedCardsAndEmptyRigsAreLeftAlone) {
    Sim::SimulatedCard plain{Sim::Profiles::PlainCard()};
    Sim::InsertSimulatedCard(pcsc, "Reader 0", plain);
    Watcher().HandleCardEvents();
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);

    // A card whose serial number cannot be read cannot be matched later either.
    cardA.AnswerIns(0xB0, 0x6982);
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardA);
    Watcher().HandleCardEvents();
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);

    pcsc.RemoveReader("Reader 0");
    pcsc.RemoveReader("Reader 1");
    Watcher().HandleCardEvents();
    EXPECT_EQ(session.ImpersonationCount(), 0);
}

// Any process of the console user can hold the lock of the user's store. The worker's deletion then waits for
// the lock, and stopping the service ends that wait: the worker itself ends, well before the stop would give
// up on it, although the lock wait is far longer.
TEST_F(TavikWatcherTest, AStoreLockHeldByTheUserDoesNotStallTheServiceStop) {
    auto certificate = AddPropagated("Card Holder", SerialText(cardA.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    StoreLockHolder held(*store);
    Platform::CertificateStore::SetLockWait(std::chrono::seconds(30));

    Tavik service(std::chrono::milliseconds(10));
    service.StartAndWait();
    RemoveCardOnceRemembered(cardA, "Reader 0");
    WaitFor([&] { return session.ImpersonationCount() > 0; });
    ASSERT_GT(session.ImpersonationCount(), 0) << "the worker never reached the store";
    const auto start = std::chrono::steady_clock::now();
    service.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    const bool workerRunning = service.IsWorkerRunning();
    held.Release();
    Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    EXPECT_FALSE(workerRunning) << "the stop left the worker waiting for the store's lock";
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(InStore(certificate));
}

// While the store is locked a poll waits for the lock once, not once per card whose reader it finds empty:
// the first time-out ends the poll's store work, and a later poll deletes.
TEST_F(TavikWatcherTest, AStoreLockTimeOutEndsThePollsStoreWork) {
    auto ofA = AddPropagated("A", SerialText(cardA.Profile()));
    auto ofB = AddPropagated("B", SerialText(cardB.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Sim::InsertSimulatedCard(pcsc, "Reader 1", cardB);
    Watcher().HandleCardEvents();
    ASSERT_EQ(Watcher().GetRememberedCardCount(), 2u);
    pcsc.RemoveCard("Reader 0");
    pcsc.RemoveCard("Reader 1");
    const int before = session.ImpersonationCount();
    {
        StoreLockHolder held(*store);
        Platform::CertificateStore::SetLockWait(std::chrono::milliseconds(100));
        Watcher().HandleCardEvents();
        Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    }
    EXPECT_EQ(session.ImpersonationCount(), before + 1)
        << "the poll waited for the store's lock more than once";
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 2u);
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(ofA));
    EXPECT_FALSE(InStore(ofB));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);
}

// The card is taken out and put back while the deletion waits for the store's lock, and its certificates are
// still (or again, as the propagation stores them) in the store: once the deletion holds the lock it looks
// at the reader again, finds the card and deletes nothing. Twenty rounds, none may lose the certificates.
TEST_F(TavikWatcherTest, ACardBackBeforeTheDeletionHadTheStoreKeepsItsCertificates) {
    auto certificate = AddPropagated("Card Holder", SerialText(cardA.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    for (int round = 0; round < 20; ++round) {
        StoreLockHolder held(*store);
        pcsc.RemoveCard("Reader 0");
        const int opened = session.ImpersonationCount();
        std::thread poll([&] { Watcher().HandleCardEvents(); });
        const bool waiting = WaitFor([&] { return session.ImpersonationCount() > opened; });
        Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
        held.Release();
        poll.join();
        ASSERT_TRUE(waiting) << "round " << round << ": the poll never went for the store";
        ASSERT_TRUE(InStore(certificate)) << "round " << round << ": the certificates of a present card went";
        ASSERT_EQ(Watcher().GetRememberedCardCount(), 1u) << "round " << round;
    }
    // Taken out for good, it loses them.
    pcsc.RemoveCard("Reader 0");
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);
}

// A lock held at the moment of removal does not lose the deletion: the card stays remembered and the first
// poll that gets the lock deletes its certificates.
TEST_F(TavikWatcherTest, ADeletionThatFindsTheStoreLockedWaitsForALaterPoll) {
    const std::string a = SerialText(cardA.Profile());
    auto certificate = AddPropagated("Card Holder", a);
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    pcsc.RemoveCard("Reader 0");

    StoreLockHolder held(*store);
    Platform::CertificateStore::SetLockWait(std::chrono::milliseconds(100));
    Watcher().HandleCardEvents();
    Watcher().HandleCardEvents();
    held.Release();
    Platform::CertificateStore::SetLockWait(std::chrono::seconds(5));
    EXPECT_TRUE(InStore(certificate));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 1u);
    EXPECT_EQ(Watcher().GetSerialNumbers(), (std::vector<std::string>{a}));
    EXPECT_EQ(session.ImpersonationCount(), session.RevertCount());

    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(certificate));
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 0u);
    EXPECT_TRUE(Watcher().GetSerialNumbers().empty());
}

// A FIFO that the user plants in the store holds neither the deletion nor the service's stop: it is passed
// by, the card's certificates go, and the service stops.
TEST_F(TavikWatcherTest, AFifoInTheStoreHoldsNeitherTheDeletionNorTheStop) {
    auto certificate = AddPropagated("Card Holder", SerialText(cardA.Profile()));
    const std::string fifo = store->GetFolder() + "/" + std::string(40, 'F') + ".der";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);

    Tavik service(std::chrono::milliseconds(10));
    service.StartAndWait();
    RemoveCardOnceRemembered(cardA, "Reader 0");
    WaitFor([&] { return session.ImpersonationCount() > 0 && session.RevertCount() > 0; });
    std::atomic<bool> stopped{false};
    std::atomic<bool> workerRunning{true};
    std::atomic<std::chrono::steady_clock::duration::rep> took{0};
    std::thread stopper([&] {
        const auto start = std::chrono::steady_clock::now();
        service.Stop();
        took = (std::chrono::steady_clock::now() - start).count();
        workerRunning = service.IsWorkerRunning();
        stopped = true;
    });
    const bool stoppedInTime = WaitFor([&] { return stopped.load(); });
    // A worker stuck on the FIFO is let go by opening its other end, so the test ends either way.
    while (!stopped) {
        if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopper.join();
    ASSERT_TRUE(stoppedInTime) << "the service's stop waited on a FIFO in the store";
    EXPECT_FALSE(workerRunning) << "the stop left the worker held by the FIFO";
    EXPECT_LT(std::chrono::steady_clock::duration(took.load()), std::chrono::seconds(1));
    EXPECT_FALSE(InStore(certificate));
}

}  // namespace
}  // namespace Orv::Middleware::Service
