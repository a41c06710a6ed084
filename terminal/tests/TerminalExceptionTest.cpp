/*
 * Pins down what callers can read from a TerminalException and from the error table behind its
 * codes. The exception joins message, detail and code into the text of what(), and a copy has to
 * carry all of it. A status word is present when the exception was built from a card's answer, not
 * when the same code and text were passed by hand. The table is ordered by position, and the
 * enumeration has to agree with its codes.
 */
#include <gtest/gtest.h>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

TEST(TerminalExceptionTest, ComposesFullTextFromMessageDetailAndSignedCode) {
    struct Case {
        std::int32_t code;
        std::string message, detail, expected;
    };
    // An empty detail adds no second space, but the space before "Error code" stays even when
    // message and detail are both empty.
    const Case cases[] = {
        {-13, "Card has been removed.", "", "Card has been removed. Error code [-13]"},
        {-6, "PIN verification failed.", "2", "PIN verification failed. 2 Error code [-6]"},
        {-10, "", "", " Error code [-10]"},
        {-37, "x", "y z", "x y z Error code [-37]"},
    };
    for (const auto& c : cases) {
        TerminalException e(c.code, c.message, c.detail);
        EXPECT_STREQ(e.what(), c.expected.c_str());
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetMessage(), c.message);
        EXPECT_EQ(e.GetDetail(), c.detail);
    }
}

TEST(TerminalExceptionTest, CopyKeepsEveryFieldAndText) {
    try {
        try {
            throw TerminalException(TerminalError::InvalidApduResponse, "6A82", "detail");
        } catch (const TerminalException& e) {
            // The original is destroyed when this handler is left, so the outer checks read a copy
            // that has to own its strings.
            throw TerminalException(e);
        }
    } catch (const std::exception& copy) {
        auto& t = dynamic_cast<const TerminalException&>(copy);
        EXPECT_EQ(t.GetCode(), -5);
        EXPECT_EQ(t.GetMessage(), "6A82");
        EXPECT_EQ(t.GetDetail(), "detail");
        EXPECT_STREQ(copy.what(), "6A82 detail Error code [-5]");
    }
}

TEST(TerminalExceptionTest, TheCardsAnswerIsCode5WithItsStatusWordAsTextAndValue) {
    const TerminalException e = TerminalException::CardAnswered(0x6A82);
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_EQ(e.GetMessage(), "6A82");
    EXPECT_EQ(e.GetDetail(), "");
    EXPECT_STREQ(e.what(), "6A82 Error code [-5]");
    EXPECT_EQ(TerminalException(e).GetStatusWord(), 0x6A82) << "a copy keeps it";
    // The text has four upper-case hex digits, so the leading zero of 0x0A0B is kept.
    EXPECT_EQ(TerminalException::CardAnswered(0x0A0B).GetMessage(), "0A0B");
    EXPECT_FALSE(TerminalException(TerminalError::InvalidApduResponse, "6A82").GetStatusWord());
}

TEST(TerminalErrorTableTest, HoldsThirtySevenCodesInDescendingOrder) {
    ASSERT_EQ(TerminalErrorTable.size(), 37u);
    for (std::size_t i = 0; i < TerminalErrorTable.size(); ++i) {
        // Index 0 holds -1 and index 36 holds -37, so a code's place follows from its value.
        EXPECT_EQ(TerminalErrorTable[i].code, -static_cast<std::int32_t>(i) - 1);
        EXPECT_FALSE(TerminalErrorTable[i].message.empty());
    }
    EXPECT_EQ(TerminalErrorTable.front().message, "Internal error has occured.");
    EXPECT_EQ(TerminalErrorTable.back().message, "Card is not supported.");
    EXPECT_EQ(GetErrorMessage(-10), "Smart card connection has been reset.");
    EXPECT_EQ(GetErrorMessage(-33), "The resource you are looking is not available.");
    // -38 and 0 lie just past the two ends of the table and give an empty text.
    EXPECT_EQ(GetErrorMessage(-38), "");
    EXPECT_EQ(GetErrorMessage(0), "");
}

TEST(TerminalErrorTableTest, EnumerationMatchesTableCodes) {
    EXPECT_EQ(static_cast<int>(TerminalError::InternalError), -1);
    EXPECT_EQ(static_cast<int>(TerminalError::ConnectionReset), -10);
    EXPECT_EQ(static_cast<int>(TerminalError::CardHasBeenRemoved), -13);
    EXPECT_EQ(static_cast<int>(TerminalError::CardNotSupported), -37);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
