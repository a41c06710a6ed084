#include <gtest/gtest.h>

#include "terminal/card/Card.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/tests/CardTestDoubles.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::MarkingChannel;
using Testing::ScriptedConnection;

// Records the order in which the card's transaction and channel are opened and closed.
class RecordingCard : public Card {
public:
    RecordingCard(std::shared_ptr<ICommandHandler> connection, std::vector<std::string>& events)
        : Card("Reader", "3B", std::move(connection), true, "TestCard"), events_(events) {}
    void BeginTransaction() override {
        events_.push_back("begin");
        Card::BeginTransaction();
    }
    void EndTransaction() override {
        events_.push_back("end");
        Card::EndTransaction();
    }
    void SetSecureChannel(SecureChannelType type) override {
        events_.push_back(type == SecureChannelType::None ? "drop" : "open");
        Card::SetSecureChannel(type);
    }
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType) override {
        return std::make_shared<MarkingChannel>();
    }

private:
    std::vector<std::string>& events_;
};

TEST(ScopesTest, ChannelIsDroppedBeforeTheTransactionEndsAlsoOnFailure) {
    auto connection = std::make_shared<ScriptedConnection>();
    std::vector<std::string> events;
    auto card = std::make_shared<RecordingCard>(connection, events);
    try {
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        connection->script.push_back(Testing::Answer(0x6A82, {0xBB}));
        card->Execute(ApduCommand(0x00, 0xA4, 0x09, 0x04, ByteVector{0xD0, 0x03}, 0x00));
        FAIL();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetMessage(), "6A82");
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "open", "drop", "end"}));
}

TEST(ScopesTest, FailedTransactionStartLeavesNothingToEnd) {
    auto connection = std::make_shared<ScriptedConnection>();
    connection->transactionFailures = {-13};
    EXPECT_THROW(TransactionScope scope(connection), TerminalException);
    EXPECT_EQ(connection->ends, 0);
}

TEST(ScopesTest, FailingReleaseDoesNotLeaveTheDestructor) {
    auto connection = std::make_shared<ScriptedConnection>();
    connection->endFailures = {-1};
    EXPECT_NO_THROW({ TransactionScope scope(connection); });
    EXPECT_EQ(connection->ends, 1);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
