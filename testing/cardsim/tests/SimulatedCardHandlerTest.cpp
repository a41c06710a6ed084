// The in-process command handler behaves like a PC/SC connection to the simulated card.
#include <gtest/gtest.h>

#include "terminal/TerminalException.h"
#include "testing/cardsim/SimulatedCardHandler.h"

namespace Orv::CardSim {
namespace {

using Middleware::Terminal::ApduCommand;
using Middleware::Terminal::TerminalException;

// Turns the outcome into a number: the exception's code, or 0 when the command went through. The
// response is dropped, and any other exception type escapes and fails the test.
int RaisedCode(SimulatedCardHandler& handler, const ApduCommand& command) {
    try {
        handler.Execute(command);
    } catch (const TerminalException& e) {
        return e.GetCode();
    }
    return 0;
}

TEST(SimulatedCardHandlerTest, SendsTheWireFormAndMapsResetsAndRemovals) {
    SimulatedCard card(Profiles::OrvEidCard());
    SimulatedCardHandler handler(card);
    const ApduCommand getUid(0xFF, 0xCA, 0x00, 0x00, 0x00);

    const auto uid = handler.Execute(getUid);
    EXPECT_EQ(uid.GetStatusWord(), 0x9000);
    EXPECT_EQ(uid.GetData(), card.Profile().uid);
    handler.Execute(ApduCommand(0x00, 0xD6, 0x00, 0x00, Bytes{0x11, 0x22}, 0x00));
    // The trace shows the bytes the card received: header, Lc 02, the two data bytes, then Le 00.
    EXPECT_EQ(card.Trace().back().command, FromHex("00D6000002112200"));

    card.ResetAt(1);
    EXPECT_EQ(RaisedCode(handler, getUid), -10);
    // After a reset the same handler carries on without Reconnect(), unlike after the removal
    // below.
    EXPECT_EQ(RaisedCode(handler, getUid), 0);

    card.RemoveAt(1);
    EXPECT_EQ(RaisedCode(handler, getUid), -13);
    // Putting the card back is not enough, as the handler keeps refusing until Reconnect().
    card.Insert();
    EXPECT_EQ(RaisedCode(handler, getUid), -13) << "a removal ends the connection";
    EXPECT_FALSE(handler.IsCardPresent());
    handler.Reconnect();
    EXPECT_TRUE(handler.IsCardPresent());
    EXPECT_EQ(RaisedCode(handler, getUid), 0);
}

}  // namespace
}  // namespace Orv::CardSim
