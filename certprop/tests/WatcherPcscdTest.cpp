// The card module's certificate watcher as it runs inside CertPropagation, against the private pcscd: the
// program in a session whose console user keeps the test's store, the rig's card in one reader and a second
// simulated card (a serial number of its own) in the other. The program propagates a card's certificates; the
// test takes the card out and checks that the watcher deleted them, whatever the other card or the store did
// meanwhile, and how fast SIGTERM ends the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "certprop/tests/CertPropagationFixture.h"
#include "platform/CertificateStore.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/support/CardIds.h"
#include "testing/support/SessionPrograms.h"

namespace Orv::Middleware::CertPropagation::Testing {
namespace {

using namespace std::chrono_literals;
using Orv::Testing::CountOf;
using Orv::Testing::kSecondSerial;

// The bar for a stop, whatever another program holds: the program has ended within two seconds of
// SIGTERM.
constexpr auto kStopBound = 2s;

// The certprop fixture with the program in the test's console session, a second card of a serial number of
// its own and another program that can hold that card.
class WatcherPcscdTest : public CertPropagationSessionTest {
protected:
    void SetUp() override {
        CertPropagationSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        firstCardId_ = CardId(CardSim::Profiles::OrvEidCard().serialNumber);
    }

    std::string StoreFolder() const { return localData_ + "/ORV/Vestrima Middleware/certstore/MY"; }

    ::testing::AssertionResult IsPropagated(const std::string& cardId) const {
        if (WaitUntil([&] { return StoredOf(cardId) == 2; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the store holds " << StoredOf(cardId) << " of the card's 2 certificates";
    }

    ::testing::AssertionResult IsDeleted(const std::string& cardId) const {
        if (WaitUntil([&] { return StoredOf(cardId) == 0; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the store still holds " << StoredOf(cardId) << " certificates of the removed card";
    }

    // Another program holds the card of the other reader.
    void HoldSecondCard(const char* how) {
        ASSERT_TRUE(Orv::Testing::HoldCard(holder_, CARD_HOLDER, Rig().EmptyReaderName(), how,
                                           folder_ + "/holder.out"));
    }

    std::string firstCardId_;
};

// The second card is propagated, then another program takes its transaction before the watcher has read it:
// the watcher's look at that reader waits in the background, and the first card, inserted and taken out
// meanwhile, is propagated and deleted as if the other card were not there.
TEST_F(WatcherPcscdTest, ACardAnotherProgramHoldsDelaysNeitherTheOtherReadersDeletionNorTheStop) {
    Rig().RemoveCard();
    InsertSecondCard();
    StartCertPropagation();
    ASSERT_TRUE(IsPropagated(CardId(kSecondSerial)));
    HoldSecondCard("transaction");

    Rig().InsertCard();
    ASSERT_TRUE(IsPropagated(firstCardId_));
    Rig().RemoveCard();
    EXPECT_TRUE(IsDeleted(firstCardId_));
    const auto stop = program_->Stop();
    EXPECT_LT(stop, kStopBound) << "SIGTERM took " << stop.count() << " ms";
}

// A card whose serial number cannot be read in the other reader leaves the deletions of this reader's card as
// they are.
TEST_F(WatcherPcscdTest, ACardWithoutAReadableSerialNumberLeavesTheOtherReadersAlone) {
    const struct {
        const char* what;
        const char* bridgeCommand;  // or
        const char* holder;
    } cases[] = {
        {"a card answering 6F00 to every read", "answer-ins B0 6F00", nullptr},
        {"a card another program holds exclusively", nullptr, "exclusive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InsertSecondCard();
        if (c.bridgeCommand != nullptr) secondCard_->Send(c.bridgeCommand);
        if (c.holder != nullptr) HoldSecondCard(c.holder);
        StartCertPropagation();
        EXPECT_TRUE(IsPropagated(firstCardId_));
        Rig().RemoveCard();
        EXPECT_TRUE(IsDeleted(firstCardId_));
        program_.reset();
        holder_.reset();
        // The next case's card is a new insertion only once this one is seen gone.
        ASSERT_TRUE(RemoveSecondCard());
        Rig().InsertCard();
    }
}

// The store refuses the deletion at the removal (its folder cannot be written): the watcher keeps the card
// and tries again later, and once the folder can be written the certificates go. The warnings come with the
// first try only; the later ones are logged at debug level.
TEST_F(WatcherPcscdTest, ADeletionTheStoreRefusesIsTriedAgainLater) {
    StartCertPropagation();
    ASSERT_TRUE(IsPropagated(firstCardId_));
    ASSERT_TRUE(Orv::Testing::MakeReadOnly(program_->Pid(), StoreFolder()));

    Rig().RemoveCard();
    const std::string refused = "Mindel : Unable to delete certificate in store.";
    const bool triedTwice =
        WaitUntil([&] { return CountOf(ReadText(LogPath()), "Debug]: " + refused) >= 2; }, 20s);
    ASSERT_TRUE(Orv::Testing::MakeWritableAgain(program_->Pid(), StoreFolder()));
    ASSERT_TRUE(triedTwice) << "the refused deletion was not tried again";
    EXPECT_EQ(StoredOf(firstCardId_), 2u);

    EXPECT_TRUE(IsDeleted(firstCardId_));
    const std::string log = ReadText(LogPath());
    EXPECT_EQ(CountOf(log, "Warning]: " + refused), 2u)
        << "one warning per certificate, at the first try only";
    EXPECT_NE(log.find("are deleted now."), std::string::npos);
}

// Holds the lock of the user's store (as another process of the user may) while it lives.
class StoreLock {
public:
    explicit StoreLock(const std::string& folder)
        : file_(::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        held_ = file_ >= 0 && ::flock(file_, LOCK_EX) == 0;
    }
    ~StoreLock() { Release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool IsHeld() const { return held_; }
    void Release() {
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        held_ = false;
    }

private:
    int file_;
    bool held_ = false;
};

// A propagated card is taken out and a card that cannot be it put into its reader: a blank chip (an
// applet-less chip of a supported class, which refuses the serial-number read), or a card that offers T=0
// only, which cannot be connected. The card's certificates go while the other card stays in. The store is
// locked meanwhile, so that a look at the empty reader cannot delete them before the other card is in.
TEST_F(WatcherPcscdTest, ACardThatCannotBeThePropagatedOneInItsPlaceLetsItsCertificatesGo) {
    const struct {
        const char* what;
        const char* profile;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a blank chip", "BlankChip", {}},
        {"a card offering T=0 only", "OrvEidCard", {"--atr", "3B021450"}},
    };
    Rig().RemoveCard();
    StartCertPropagation();
    const std::string cardId = CardId(kSecondSerial);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InsertSecondCard();
        ASSERT_TRUE(IsPropagated(cardId));

        StoreLock lock(StoreFolder());
        ASSERT_TRUE(lock.IsHeld());
        ASSERT_TRUE(RemoveSecondCard());
        ASSERT_TRUE(InsertSecondCard(c.profile, c.arguments));
        lock.Release();
        const auto inserted = std::chrono::steady_clock::now();
        EXPECT_TRUE(IsDeleted(cardId));
        std::cout << c.what << ": the certificates went "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           inserted)
                         .count()
                  << " ms after it was in" << std::endl;
        ASSERT_TRUE(RemoveSecondCard());
    }
}

// A card that offers T=0 and T=1 is put back while another program holds it in T=0, so that connecting for
// T=1 fails with a protocol mismatch as for a card that offers no T=1. That may pass: the card is not taken
// for an unsupported one, its certificates stay while it is held, and once the other program lets it go (with
// a reset, so that the protocol is chosen anew) it is read again. The program is stopped while the card goes
// in, so that the other program connects first.
TEST_F(WatcherPcscdTest, ACardHeldInT0ByAnotherProgramIsReadOnceItIsFree) {
    // A registered ATR of the card class that offers T=0 first, then T=1.
    const std::vector<std::string> arguments{"--serial", CardSim::ToHex(kSecondSerial), "--atr",
                                             "3B8F80010031B9640401ECC173940180829000BE"};
    const std::string reader = Rig().EmptyReaderName();
    const std::string cardId = CardId(kSecondSerial);
    const auto count = [&](const std::string& text) { return CountOf(ReadText(LogPath()), text); };
    const std::string identified = "The card in reader " + reader + " is identified.";
    const std::string propagated = "Propagated 2 certificate(s) of the card in reader " + reader;
    Rig().RemoveCard();
    ASSERT_TRUE(InsertSecondCard("NalCorporateCard", arguments));
    StartCertPropagation();
    ASSERT_TRUE(IsPropagated(cardId));
    ASSERT_TRUE(WaitUntil([&] { return count(identified) >= 1 && count(propagated) >= 1; }));

    StoreLock lock(StoreFolder());
    ASSERT_TRUE(lock.IsHeld());
    // The same card (the same simulator, so the same certificates) goes out and back in.
    const auto readerShows = [&](DWORD state) {
        return WaitUntil([&] {
            SCARD_READERSTATE record{};
            record.szReader = reader.c_str();
            record.dwCurrentState = SCARD_STATE_UNAWARE;
            return SCardGetStatusChange(Context(), 0, &record, 1) == SCARD_S_SUCCESS &&
                   (record.dwEventState & state) != 0 && (record.dwEventState & SCARD_STATE_MUTE) == 0;
        });
    };
    ASSERT_TRUE(secondCard_->Send("remove"));
    ASSERT_TRUE(readerShows(SCARD_STATE_EMPTY));
    ASSERT_TRUE(WaitUntil([&] { return count("waiting to delete the certificates of card " + cardId) >= 1; }))
        << "the watcher never went for the removed card's certificates";
    const std::string busy = "The card in reader " + reader + " cannot be read now";
    const std::size_t busyLooks = count(busy);
    const std::size_t propagations = count(propagated);
    ASSERT_EQ(::kill(program_->Pid(), SIGSTOP), 0);
    const bool inserted = secondCard_->Send("insert") && readerShows(SCARD_STATE_PRESENT);
    SCARDHANDLE held = 0;
    unsigned long protocol = 0;
    const LONG heldResult = inserted ? SCardConnect(Context(), reader.c_str(), SCARD_SHARE_SHARED,
                                                    SCARD_PROTOCOL_T0, &held, &protocol)
                                     : SCARD_E_NO_SMARTCARD;
    ::kill(program_->Pid(), SIGCONT);
    lock.Release();
    ASSERT_TRUE(inserted);
    ASSERT_EQ(heldResult, SCARD_S_SUCCESS);
    ASSERT_EQ(protocol, static_cast<unsigned long>(SCARD_PROTOCOL_T0));
    {
        SCARDHANDLE ours = 0;
        unsigned long ourProtocol = 0;
        ASSERT_EQ(SCardConnect(Context(), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &ours,
                               &ourProtocol),
                  SCARD_E_PROTO_MISMATCH)
            << "a card held in T=0 is not what this test is about";
    }

    const bool looked = WaitUntil([&] { return count(busy) > busyLooks || StoredOf(cardId) < 2; });
    // Three of the watcher's looks at the held card.
    EXPECT_FALSE(WaitUntil([&] { return StoredOf(cardId) < 2; }, 6s))
        << "the certificates went while the card was in";
    EXPECT_TRUE(looked) << "the watcher never looked at the held card";
    const std::size_t identifications = count(identified);
    EXPECT_EQ(SCardDisconnect(held, SCARD_RESET_CARD), SCARD_S_SUCCESS);

    EXPECT_TRUE(WaitUntil([&] { return count(identified) > identifications; }))
        << "the watcher did not identify the card once it was free";
    // The program's readings are tried again 1, 2, 4 and 8 s apart.
    EXPECT_TRUE(WaitUntil([&] { return count(propagated) > propagations; }, 60s))
        << "the program did not read the card once it was free";
    EXPECT_EQ(StoredOf(cardId), 2u);
    EXPECT_EQ(count("The card in reader " + reader + " is not supported"), 0u);
}

// A propagated card taken out and put back while another program holds it cannot be read, but may be the
// card: its certificates stay while it is held, and once it is free it is identified and keeps them. The
// store is locked until the watcher has gone for the deletion of the removed card's certificates.
TEST_F(WatcherPcscdTest, APropagatedCardPutBackWhileAnotherProgramHoldsItKeepsItsCertificates) {
    StartCertPropagation();
    ASSERT_TRUE(IsPropagated(firstCardId_));
    const std::string identified = "The card in reader " + Rig().ReaderName() + " is identified.";
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(LogPath()), identified) >= 1; }));

    StoreLock lock(StoreFolder());
    ASSERT_TRUE(lock.IsHeld());
    Rig().RemoveCard();
    const std::string waits = "waiting to delete the certificates of card " + firstCardId_;
    const bool wentForDeletion = WaitUntil([&] { return CountOf(ReadText(LogPath()), waits) >= 1; }, 20s);
    Rig().InsertCard();
    ASSERT_TRUE(Orv::Testing::HoldCard(holder_, CARD_HOLDER, Rig().ReaderName(), "transaction",
                                       folder_ + "/holder.out"));
    lock.Release();
    ASSERT_TRUE(wentForDeletion) << "the watcher never went for the removed card's certificates";

    const std::string busy = "The card in reader " + Rig().ReaderName() + " cannot be read now";
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(LogPath()), busy) >= 1; }))
        << "the watcher never looked at the held card";
    // Three of the watcher's looks at the held card.
    EXPECT_FALSE(WaitUntil([&] { return StoredOf(firstCardId_) < 2; }, 6s))
        << "the certificates went while the card was in";
    holder_.reset();
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(LogPath()), identified) >= 2; }))
        << "the card was not identified once free";
    EXPECT_EQ(StoredOf(firstCardId_), 2u);
}

// Tavik and CertPropagation both running, as on a user's machine. The card is taken out while another process
// of the user holds the store's lock, so that the deletions (Tavik's, and that of the card module's watcher
// inside CertPropagation) wait for it; the card is put back and CertPropagation begins to read it again, to
// store its certificates once more; then the lock is let go, and whoever gets it first, the certificates of
// the card that is back stay, and Tavik deletes nothing. Three rounds.
TEST_F(WatcherPcscdTest, ACardPutBackWhileTheDeletionsWaitedForTheStoreKeepsItsCertificates) {
    StartCertPropagation();
    auto environment = environment_;
    environment["NOTIFY_SOCKET"] = folder_ + "/notify";  // run by the service manager
    ChildProcess tavik(session_->Wrap({TAVIK_PROGRAM}), folder_ + "/tavik.out", environment, SIGKILL);
    ASSERT_TRUE(IsPropagated(firstCardId_));
    const auto count = [&](const std::string& text) { return CountOf(ReadText(LogPath()), text); };
    const std::string tavikDeletes = "Tavik : DeleteCertificateFromStore hash :";
    const std::string tavikKeeps = "Tavik : Card " + firstCardId_ + " is in a reader again";
    const std::string tavikDeleted = "Tavik : Deleted _serialNumber is";
    // A reading of the card begins with its container map (the card module logs the name before it reads).
    const std::string reading = "FileName: cmapfile";
    const std::string propagated = "Propagated 2 certificate(s)";
    // Tavik remembers the card once a poll has read it.
    ASSERT_TRUE(
        WaitUntil([&] { return count("Tavik : Card inserted ( " + Rig().ReaderName() + ").") >= 2; }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t attempts = count(tavikDeletes);
        const std::size_t outcomes = count(tavikKeeps) + count(tavikDeleted);
        const int lock = ::open((StoreFolder() + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        Rig().RemoveCard();
        const bool tavikWaits = WaitUntil([&] { return count(tavikDeletes) > attempts; }, 10s);
        const std::size_t readings = count(reading);
        const std::size_t propagations = count(propagated);
        Rig().InsertCard();
        const bool readAgain = WaitUntil([&] { return count(reading) > readings; }, 10s);
        ::close(lock);
        ASSERT_TRUE(tavikWaits) << "Tavik never went for the store";
        ASSERT_TRUE(readAgain) << "CertPropagation never read the card again";
        ASSERT_TRUE(WaitUntil([&] { return count(tavikKeeps) + count(tavikDeleted) > outcomes; }, 10s))
            << "Tavik's deletion never ended";
        ASSERT_TRUE(WaitUntil([&] { return count(propagated) > propagations; }, 10s))
            << "CertPropagation's reading never ended";
        EXPECT_EQ(StoredOf(firstCardId_), 2u) << "the certificates of the card that is back went";
        EXPECT_EQ(count(tavikDeleted), 0u);
    }
}

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
