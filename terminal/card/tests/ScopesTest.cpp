/*
 * Checks that the scope guards for a card transaction and its secure channel open and close in the
 * right order, including when opening fails or an exception passes through. A recording card
 * writes each step to a shared list before handing it to the base class, while the scripted
 * connection counts begins and ends and supplies failures. Guards are declared transaction first
 * and channel second, so C++ destroys them in reverse and the channel goes while the transaction
 * still holds.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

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
    // The event list is held by reference and must outlive the card.
    RecordingCard(std::shared_ptr<ICommandHandler> connection, std::vector<std::string>& events)
        : Card("Reader", "3B", std::move(connection), true, "TestCard"), events_(events) {}
    void BeginTransaction() override {
        // Recorded before the base call, so a begin that the connection refuses still shows up in
        // the list.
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
        // While a failure is set every attempt throws; an empty optional lets the channel open.
        if (channelFailure) throw TerminalException(*channelFailure, "no channel");
        return std::make_shared<MarkingChannel>();
    }

    std::optional<TerminalError> channelFailure;

private:
    std::vector<std::string>& events_;
};

class ScopesTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    std::vector<std::string> events;
    // Declared last because it is built from the two members above, and so that it is destroyed
    // before the list it writes to.
    std::shared_ptr<RecordingCard> card = std::make_shared<RecordingCard>(connection, events);
};

TEST_F(ScopesTest, ChannelIsDroppedBeforeTheTransactionEndsAlsoOnFailure) {
    try {
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        // The scripted status 6A82 makes Execute throw, so the scopes are left through the
        // exception path.
        connection->script.push_back(Testing::Answer(0x6A82, {0xBB}));
        card->Execute(ApduCommand(0x00, 0xA4, 0x09, 0x04, ByteVector{0xD0, 0x03}, 0x00));
        FAIL();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetMessage(), "6A82");
        // Both guards have already been unwound when the handler runs, so the channel must be gone
        // by now.
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "open", "drop", "end"}));
    EXPECT_EQ(connection->begins, connection->ends);
}

// Whichever guard fails to come into being, the transaction is given back before the failure reaches the
// caller, and nothing is released twice.
TEST_F(ScopesTest, AScopeThatFailsToOpenHoldsNothing) {
    struct Case {
        const char* name;
        std::optional<TerminalError> channelFailure;
        std::deque<int> transactionFailures;
        int code;
        std::vector<std::string> events;
        int ends;
    };
    // A guard whose constructor throws never gets its destructor run. With the channel refused
    // there is therefore no "drop", only the transaction's "end"; with the transaction refused
    // there is no "end" either, and the count stays 0.
    const Case cases[] = {
        {"channel refused", TerminalError::InvalidApduResponse, {}, -8, {"begin", "open", "end"}, 1},
        {"card gone while opening the channel",
         TerminalError::CardHasBeenRemoved,
         {},
         -13,
         {"begin", "open", "end"},
         1},
        {"transaction refused", std::nullopt, {-13}, -13, {"begin"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Connection and card are shared by all rows, so the counts must be reset for each.
        connection->begins = connection->ends = 0;
        card->channelFailure = c.channelFailure;
        connection->transactionFailures = c.transactionFailures;
        try {
            TransactionScope transaction(card);
            SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
            ADD_FAILURE() << "the scopes came into being";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(connection->ends, c.ends);
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    }
}

TEST_F(ScopesTest, ATransactionAloneOnTheConnectionAndAFailingReleaseStaysInside) {
    // The release fails with -1, and the guard must swallow it because it happens in a destructor.
    // The attempt still counts as one end.
    connection->endFailures = {-1};
    EXPECT_NO_THROW({ TransactionScope transaction(connection); });
    EXPECT_EQ(connection->begins, 1);
    EXPECT_EQ(connection->ends, 1);
    EXPECT_TRUE(events.empty());
}

// An inner pair of scopes takes the transaction again and drops the channel when it ends; every begin is
// matched by an end, the inner ones first.
TEST_F(ScopesTest, NestedScopesEndInReverseOrder) {
    {
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::ServiceKeys);
        {
            TransactionScope inner(card);
            SecureChannelScope innerChannel(card, SecureChannelType::BuiltInKeys);
            EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::BuiltInKeys);
            EXPECT_EQ(connection->begins, 2);
        }
        EXPECT_EQ(connection->ends, 1);
        // Ending the inner channel leaves none at all: the outer ServiceKeys channel is not
        // restored. Code after an inner scope cannot count on the outer one, although the outer
        // guard still records its own "drop".
        EXPECT_EQ(card->GetSecureChannelType(), SecureChannelType::None);
    }
    EXPECT_EQ(events,
              (std::vector<std::string>{"begin", "open", "begin", "open", "drop", "end", "drop", "end"}));
    EXPECT_EQ(connection->ends, 2);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
