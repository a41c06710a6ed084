#include <gtest/gtest.h>

#include "terminal/Version.h"

namespace Orv::Middleware::Terminal {
namespace {

TEST(VersionTest, ToStringKeepsTheBlankAndSigns) {
    EXPECT_EQ(Version(1, 2, 3, 4, "beta").ToString(), "1.2.3.4 beta");
    EXPECT_EQ(Version(1, 2, 3, 4, "").ToString(), "1.2.3.4 ");
    EXPECT_EQ(Version().ToString(), "0.0.0.0 ");
    EXPECT_EQ(Version(-1, 0, 70000, 2, "x").ToString(), "-1.0.70000.2 x");
}

TEST(VersionTest, EqualOnlyWhenAllFiveFieldsAreEqual) {
    EXPECT_EQ(Version(), Version(0, 0, 0, 0, ""));
    EXPECT_EQ(Version(1, 2, 3, 4, "beta"), Version(1, 2, 3, 4, "beta"));
    EXPECT_NE(Version(1, 2, 3, 4, "beta"), Version(1, 2, 3, 4, ""));
    EXPECT_NE(Version(1, 2, 3, 4, "beta"), Version(1, 2, 3, 4, "betA"));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(1, 2, 3, 5, ""));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(2, 2, 3, 4, ""));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(1, 3, 3, 4, ""));
    EXPECT_NE(Version(1, 2, 3, 4, ""), Version(1, 2, 4, 4, ""));
    // Texts are compared by length too, not as C strings.
    EXPECT_NE(Version(1, 0, 0, 0, std::string("a\0b", 3)), Version(1, 0, 0, 0, "a"));
}

TEST(VersionTest, AssignmentReplacesAllFields) {
    Version v(1, 2, 3, 4, "old");
    v = Version(5, 6, 7, 8, "new");
    EXPECT_EQ(v.GetMajor(), 5);
    EXPECT_EQ(v.GetMinor(), 6);
    EXPECT_EQ(v.GetBuild(), 7);
    EXPECT_EQ(v.GetRevision(), 8);
    EXPECT_EQ(v.GetText(), "new");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
