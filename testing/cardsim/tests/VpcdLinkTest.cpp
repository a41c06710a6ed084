// The card's end of the vpcd protocol, over a socket pair in place of the driver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/cardsim/vpcd/VpcdLink.h"

namespace Orv::CardSim {
namespace {

TEST(VpcdLinkTest, AnswersControlMessagesAndCommands) {
    // A marker in the card's session: it reads 0 again once the session has been dropped, which is
    // how the Reset message is observed.
    struct Counter {
        int value = 0;
    };
    SimulatedCard card(Profiles::OrvEidCard());
    ExchangeEvent event;

    EXPECT_EQ(Vpcd::HandleMessage(card, Bytes{Vpcd::GetAtr}, event), card.Atr());
    EXPECT_EQ(Vpcd::HandleMessage(card, Bytes{Vpcd::PowerOff}, event), std::nullopt);
    EXPECT_FALSE(card.IsPowered());
    EXPECT_EQ(Vpcd::HandleMessage(card, Bytes{Vpcd::PowerOn}, event), std::nullopt);
    EXPECT_TRUE(card.IsPowered());
    card.Session<Counter>().value = 1;
    EXPECT_EQ(Vpcd::HandleMessage(card, Bytes{Vpcd::Reset}, event), std::nullopt);
    EXPECT_EQ(card.Session<Counter>().value, 0);
    // 3 is not a control code of the protocol, so it is ignored and gets no answer.
    EXPECT_EQ(Vpcd::HandleMessage(card, Bytes{0x03}, event), std::nullopt);

    EXPECT_EQ(Vpcd::HandleMessage(card, *FromHex("FFCA000004"), event), FromHex("6C07"));
    EXPECT_EQ(event, ExchangeEvent::None);
    // Counts from here, so the very next command is the one that removes the card.
    card.RemoveAt(1);
    EXPECT_EQ(Vpcd::HandleMessage(card, *FromHex("FFCA000000"), event), std::nullopt);
    EXPECT_EQ(event, ExchangeEvent::Removed);
}

TEST(VpcdLinkTest, FramesCarryABigEndianLength) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // 300 is 0x012C, too large for one byte, so both header bytes are put to the test.
    const Bytes payload(300, 0x5A);
    ASSERT_TRUE(Vpcd::WriteFrame(fds[0], payload));
    std::uint8_t header[2];
    ASSERT_EQ(::recv(fds[1], header, 2, 0), 2);
    EXPECT_EQ(header[0], 0x01);
    EXPECT_EQ(header[1], 0x2C);

    // A frame that arrives in pieces is read whole.
    const std::uint8_t pieces[][3] = {{0x00, 0x05, 0xFF}, {0xCA, 0x00, 0x00}};
    // The cut falls inside the payload: the first piece holds the length 5 and one payload byte,
    // and the rest follows in two sends.
    ASSERT_EQ(::send(fds[0], pieces[0], 3, 0), 3);
    ASSERT_EQ(::send(fds[0], pieces[1], 3, 0), 3);
    const std::uint8_t le = 0x00;
    ASSERT_EQ(::send(fds[0], &le, 1, 0), 1);
    // The 300 bytes of the first frame are still ahead in the stream. Left there, ReadFrame would
    // take 5A5A for a length.
    Bytes drain(300);
    ASSERT_EQ(::recv(fds[1], drain.data(), drain.size(), MSG_WAITALL), 300);
    Bytes received;
    ASSERT_TRUE(Vpcd::ReadFrame(fds[1], received));
    EXPECT_EQ(received, FromHex("FFCA000000"));

    ::close(fds[0]);
    EXPECT_FALSE(Vpcd::ReadFrame(fds[1], received)) << "a closed peer ends the session";
    ::close(fds[1]);
}

}  // namespace
}  // namespace Orv::CardSim
