// The reader and the context end to end: a private pcscd with the vpcd reader pair and the simulated card.
#include <gtest/gtest.h>

#include "terminal/card/Card.h"
#include "terminal/winscard/Card.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/tests/SignalRecorder.h"
#include "testing/pcscrig/PcscdTest.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

using Testing::SignalRecorder;
using Testing::WaitForRefreshPasses;

// Checks that one removal and one insertion of the card raise one signal each, whether the test's
// own IsCardPresent calls discover the change or the monitoring context does. The card profile
// factory is static state of CardReader, so the fixture swaps in one that makes plain
// Terminal::Card objects and puts the old one back afterwards. The recorders are fixture members
// and so outlive the context and reader that each test creates as locals, which their slots
// require.
class ReaderContextPcscdTest : public Orv::Testing::PcscdTest {
protected:
    void SetUp() override {
        PcscdTest::SetUp();
        previousFactory = CardReader::SetCardProfileFactory(
            [](const std::string& reader, const std::string& atr,
               const std::shared_ptr<ICommandHandler>& connection, bool caching) {
                return std::make_shared<Terminal::Card>(reader, atr, connection, caching, "");
            });
    }
    void TearDown() override {
        CardReader::SetCardProfileFactory(previousFactory);
        PcscdTest::TearDown();
    }

    CardProfileFactory previousFactory;
    SignalRecorder inserted;
    SignalRecorder removed;
};

TEST_F(ReaderContextPcscdTest, ListsTheRigsReadersAndFollowsTheCardOnDemand) {
    CardContext context(true, false);
    const auto names = context.GetReaderNames();
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), Rig().ReaderName()), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), Rig().EmptyReaderName()), names.end());
    EXPECT_FALSE(context.GetReader(Rig().EmptyReaderName())->IsCardPresent());

    auto reader = context.GetReader(Rig().ReaderName());
    ASSERT_NE(reader, nullptr);
    reader->ConnectCardInserted(inserted.Slot());
    reader->ConnectCardRemoved(removed.Slot());
    ASSERT_TRUE(reader->IsCardPresent());
    auto card = reader->GetCard();
    EXPECT_EQ(card->GetAtr(), "3BFF1300008131FE450031B9640444ECC17394018082900012");
    EXPECT_EQ(card->GetUid().size(), 14u);  // the UID read through the reader's connection
    EXPECT_EQ(reader->GetCard(), card);

    Rig().RemoveCard();
    EXPECT_FALSE(reader->IsCardPresent());
    // The repeated call finds no new change and must not signal again; the one-name lists at the
    // end prove it.
    EXPECT_FALSE(reader->IsCardPresent());
    Rig().InsertCard();
    EXPECT_TRUE(reader->IsCardPresent());
    EXPECT_TRUE(reader->IsCardPresent());
    // The reader has to drop its cached card on removal, so the same simulated card comes back as
    // a new object.
    EXPECT_NE(reader->GetCard(), card);
    EXPECT_EQ(removed.Names(), std::vector<std::string>{Rig().ReaderName()});
    // One name only, although the slot was connected while a card was already in: that initial
    // presence must not count as an insertion.
    EXPECT_EQ(inserted.Names(), std::vector<std::string>{Rig().ReaderName()});
}

TEST_F(ReaderContextPcscdTest, AMonitoredContextSeesReadersAndCardsOnItsOwn) {
    SignalRecorder added;
    CardContext context(true, true);
    context.ConnectReaderAdded(added.Slot());
    ASSERT_TRUE(added.WaitForCount(2));
    auto reader = context.GetReader(Rig().ReaderName());
    ASSERT_NE(reader, nullptr);
    reader->ConnectCardInserted(inserted.Slot());
    reader->ConnectCardRemoved(removed.Slot());
    EXPECT_TRUE(reader->IsCardPresent());

    Rig().RemoveCard();
    // Waiting here keeps the steps apart: a removal and insertion that both fell between two
    // refresh passes could go unnoticed.
    ASSERT_TRUE(removed.WaitForCount(1));
    EXPECT_FALSE(reader->IsCardPresent());
    Rig().InsertCard();
    ASSERT_TRUE(inserted.WaitForCount(1));
    EXPECT_TRUE(reader->IsCardPresent());
    EXPECT_NE(reader->GetConnection(), nullptr);

    // Further full passes over an unchanged state must leave the counts as they are.
    ASSERT_TRUE(WaitForRefreshPasses(2));
    EXPECT_EQ(added.Count(), 2u);
    EXPECT_EQ(removed.Count(), 1u);
    EXPECT_EQ(inserted.Count(), 1u);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal::WinSCard
