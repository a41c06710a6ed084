/*
 * Checks how setting a secure channel on one card opens it, announces it to other card objects and
 * reports failure. Cards are matched by reader name, and the largest data size tells whether a
 * channel is in use: 231 with one, 255 without. A failed set-up is tried a second time and then
 * reported with a fixed code, except when the card was removed, which ends it at once. The test
 * card counts its open calls, so the number of attempts can be checked.
 */
#include <gtest/gtest.h>

#include "terminal/card/Card.h"
#include "terminal/card/tests/CardTestDoubles.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::MarkingChannel;
using Testing::ScriptedConnection;

// Opens a marking channel for type 4 and refuses other types the way the card classes do; can be told to
// fail.
class ProfileCard : public Card {
public:
    ProfileCard(std::string reader, std::shared_ptr<ICommandHandler> connection)
        : Card(std::move(reader), "3B", std::move(connection), true, "TestCard") {}
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type) override {
        // Counted before any throw, so failed attempts are included.
        ++opens;
        if (failure == 1) throw 42;  // not an exception class at all
        if (failure != 0) throw TerminalException(failure, "Wrong MAC.");
        if (type != SecureChannelType::BuiltInKeys)
            throw TerminalException(TerminalError::OperationNotAllowed, "Secure channel type not supported.");
        return std::make_shared<MarkingChannel>();
    }
    int opens = 0;
    int failure = 0;
};

struct SecureChannelSetupTest : ::testing::Test {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
};

TEST_F(SecureChannelSetupTest, ChannelIsSharedWithProfilesOfTheSameReaderOnly) {
    // All three use the same connection, so only the reader name can decide who shares the
    // channel.
    ProfileCard first("Reader A", connection), second("Reader A", connection), other("Reader B", connection);
    first.SetSecureChannel(SecureChannelType::BuiltInKeys);
    EXPECT_EQ(second.GetSecureChannelType(), SecureChannelType::BuiltInKeys);
    EXPECT_EQ(second.GetMaxDataSize(), 231);
    EXPECT_EQ(other.GetSecureChannelType(), SecureChannelType::None);
    EXPECT_EQ(other.GetMaxDataSize(), 255);

    // Dropping is announced as well: second loses the channel although the call was made on first.
    first.SetSecureChannel(SecureChannelType::None);
    EXPECT_EQ(second.GetSecureChannelType(), SecureChannelType::None);
    EXPECT_EQ(second.GetMaxDataSize(), 255);
}

TEST_F(SecureChannelSetupTest, ProfileThatRecordsTheAnnouncedTypeKeepsItsOwnChannel) {
    ProfileCard first("Reader A", connection), second("Reader A", connection);
    second.SetSecureChannel(SecureChannelType::BuiltInKeys);
    // The earlier announcement already gave first this type, yet an explicit call still opens a
    // channel of its own. Neither announcement makes the receiving card open one, so each count
    // stays at 1.
    first.SetSecureChannel(SecureChannelType::BuiltInKeys);
    // Both record type 4; a further announcement of type 4 leaves each as it is, so both still protect.
    EXPECT_EQ(first.opens, 1);
    EXPECT_EQ(second.opens, 1);
    EXPECT_EQ(second.GetMaxDataSize(), 231);
}

TEST_F(SecureChannelSetupTest, PlainCardRecordsTheTypeWithoutAChannel) {
    Card plain("Reader A", "3B", connection, true, "");
    // Clears what was recorded up to here, so that the check for an empty list covers
    // SetSecureChannel alone.
    connection->sent.clear();
    int announcements = 0;
    // Declared after the counter, and so destroyed before the variable its handler writes to.
    ScopedConnection watch =
        ConnectSecureChannelChanged([&](const std::string& reader, SecureChannelType type,
                                        const std::shared_ptr<ISecureChannel>& channel) {
            ++announcements;
            EXPECT_EQ(reader, "Reader A");
            EXPECT_EQ(type, SecureChannelType::BuiltInKeys);
            EXPECT_EQ(channel, nullptr);
        });
    plain.SetSecureChannel(SecureChannelType::BuiltInKeys);
    EXPECT_EQ(announcements, 1);
    EXPECT_TRUE(connection->sent.empty());
    EXPECT_EQ(plain.GetSecureChannelType(), SecureChannelType::BuiltInKeys);
    // The type is recorded, but with no channel object the data size stays at 255.
    EXPECT_EQ(plain.GetMaxDataSize(), 255);
}

TEST_F(SecureChannelSetupTest, SecondFailedAttemptReportsTheFullTextOfTheFailure) {
    struct Case {
        SecureChannelType type;
        int failure;
        std::string message;
    };
    // The original code moves into the text while the exception itself carries -8: a refused type
    // 2 reads "Error code [-7]". The thrown integer in the last row has neither text nor code to
    // pass on, so a general sentence takes its place.
    const Case cases[] = {
        {static_cast<SecureChannelType>(2), 0, "Secure channel type not supported. Error code [-7]"},
        {SecureChannelType::BuiltInKeys, -8, "Wrong MAC. Error code [-8]"},
        {SecureChannelType::BuiltInKeys, 1, "Secure channel set-up failed."},
    };
    for (const auto& c : cases) {
        ProfileCard card("Reader A", connection);
        card.failure = c.failure;
        try {
            card.SetSecureChannel(c.type);
            FAIL();
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), -8);
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetDetail(), "");
        }
        // Two attempts were made for every kind of failure, even for a type that is refused each
        // time.
        EXPECT_EQ(card.opens, 2);
        EXPECT_EQ(card.GetSecureChannelType(), SecureChannelType::None);
    }
}

TEST_F(SecureChannelSetupTest, RemovedCardEndsSetUpAfterOneAttempt) {
    ProfileCard card("Reader A", connection);
    card.failure = -13;
    try {
        card.SetSecureChannel(SecureChannelType::BuiltInKeys);
        FAIL();
    } catch (const TerminalException& e) {
        // The removal code comes through unchanged instead of becoming -8, and a second attempt is
        // not made.
        EXPECT_EQ(e.GetCode(), -13);
    }
    EXPECT_EQ(card.opens, 1);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
