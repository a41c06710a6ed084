// The four-part version value: text form and equality.
#include <gtest/gtest.h>

#include "terminal/Version.h"

namespace Orv::Middleware::Terminal {
namespace {

// Pins the exact text of a version, where the blank after the fourth number stays even when the
// text is empty.
TEST(VersionTest, PrintsNumbersBlankAndText) {
    EXPECT_EQ(Version(1, 2, 3, 4, "beta").ToString(), "1.2.3.4 beta");
    EXPECT_EQ(Version(1, 2, 3, 4, "").ToString(), "1.2.3.4 ");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int before
    // the minus applies.
    EXPECT_EQ(Version(-1, 0, 2147483647, -2147483647 - 1, "x y").ToString(),
              "-1.0.2147483647.-2147483648 x y");
    EXPECT_EQ(Version().ToString(), "0.0.0.0 ");
}

TEST(VersionTest, EqualOnlyWhenNumbersAndTextMatch) {
    EXPECT_EQ(Version(), Version(0, 0, 0, 0, ""));
    EXPECT_NE(Version(1, 2, 3, 4, "beta"), Version(1, 2, 3, 4, ""));
    // The text is compared with case.
    EXPECT_NE(Version(1, 2, 3, 4, "beta"), Version(1, 2, 3, 4, "Beta"));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(1, 2, 3, 5, ""));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(2, 2, 3, 4, ""));

    Version copy = Version(1, 2, 3, 4, "beta");
    // Assignment must replace all five parts.
    copy = Version(5, 6, 7, 8, "rc");
    EXPECT_EQ(copy, Version(5, 6, 7, 8, "rc"));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
