/*
 * Checks that command constructors keep the header bytes, data and Le they are given, and that a
 * response splits its status word and hands its data over on a move. Each test builds its own
 * objects, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "terminal/ApduCommand.h"

namespace Orv::Middleware::Terminal {
namespace {

TEST(ApduCommandTest, ConstructorsFillDataAndKeepLe) {
    ApduCommand noData(0x00, 0xA4, 0x00, 0x0C, 0x00);
    EXPECT_TRUE(noData.GetData().empty());
    EXPECT_EQ(noData.GetLe(), 0x00);

    ApduCommand fromVector(0x80, 0x26, 0x01, 0x02, ByteVector{0x3F, 0x00}, 0x10);
    EXPECT_EQ(fromVector.GetCla(), 0x80);
    EXPECT_EQ(fromVector.GetIns(), 0x26);
    EXPECT_EQ(fromVector.GetP1(), 0x01);
    EXPECT_EQ(fromVector.GetP2(), 0x02);
    EXPECT_EQ(fromVector.GetData(), (ByteVector{0x3F, 0x00}));
    EXPECT_EQ(fromVector.GetLe(), 0x10);

    const std::uint8_t bytes[] = {1, 2, 3};
    // The length argument alone decides how much is copied: 3 takes the whole array, 0 gives empty
    // data even with a valid pointer, and a null pointer is accepted with length 0.
    EXPECT_EQ(ApduCommand(0, 0xD6, 0, 0, bytes, 3, 0).GetData(), (ByteVector{1, 2, 3}));
    EXPECT_TRUE(ApduCommand(0, 0xD6, 0, 0, bytes, 0, 0).GetData().empty());
    EXPECT_TRUE(ApduCommand(0, 0xD6, 0, 0, nullptr, 0, 0).GetData().empty());
}

TEST(ApduResponseTest, StatusWordSplitsIntoSw1AndSw2) {
    ApduResponse none;
    EXPECT_EQ(none.GetStatusWord(), 0);
    EXPECT_TRUE(none.GetData().empty());

    ApduResponse notFound(0x6A82);
    EXPECT_EQ(notFound.GetSw1(), 0x6A);
    EXPECT_EQ(notFound.GetSw2(), 0x82);
    EXPECT_TRUE(notFound.GetData().empty());
}

TEST(ApduResponseTest, MoveEmptiesTheSource) {
    ApduResponse source(0x9000, ByteVector{1, 2});
    // The copy is taken before the move, so its bytes surviving proves that the two responses
    // don't share a buffer.
    ApduResponse copy = source;
    ApduResponse moved = std::move(source);
    EXPECT_EQ(moved.GetData(), (ByteVector{1, 2}));
    EXPECT_EQ(copy.GetData(), (ByteVector{1, 2}));
    EXPECT_TRUE(source.GetData().empty());  // NOLINT(bugprone-use-after-move)

    ApduResponse target;
    target = std::move(copy);
    EXPECT_EQ(target.GetStatusWord(), 0x9000);
    EXPECT_TRUE(copy.GetData().empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
