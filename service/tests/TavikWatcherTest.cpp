// The clean-up service's watcher against simulated cards in the scripted PC/SC, a fake console user and a
// store folder of the test's own: which cards are remembered, which certificates go when a card's reader is
// found empty, and what happens without a console user.
#include <gtest/gtest.h>

#include "service/CertificateWatcher.h"
#include "testing/support/WatcherFixture.h"

namespace Orv::Middleware::Service {
namespace {

using Mindel::HexCardId;
using Mindel::SmartCardProviderName;
using Mindel::Testing::SerialText;
using Platform::KeyProviderInfo;
namespace Sim = Orv::CardSim;

class TavikWatcherTest : public Mindel::Testing::WatcherFixture {
protected:
    void TearDown() override {
        watcher.reset();
        WatcherFixture::TearDown();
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

TEST_F(TavikWatcherTest, TwoProfilesOfOneReaderAreHandledByOnePoll) {
    auto ofA = AddPropagated("A", SerialText(cardA.Profile()));
    auto ofB = AddPropagated("B", SerialText(cardB.Profile()));
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardA);
    Watcher().HandleCardEvents();
    // Exchanged between two polls: the reader is occupied at both.
    pcsc.RemoveCard("Reader 0");
    Sim::InsertSimulatedCard(pcsc, "Reader 0", cardB);
    Watcher().HandleCardEvents();
    EXPECT_EQ(Watcher().GetRememberedCardCount(), 2u);
    pcsc.RemoveCard("Reader 0");
    Watcher().HandleCardEvents();
    EXPECT_FALSE(InStore(ofA));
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

}  // namespace
}  // namespace Orv::Middleware::Service
