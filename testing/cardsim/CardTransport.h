// The transport half of the simulated card's command path: long answers leave in pieces fetched with GET
// RESPONSE, and chained commands are joined before they run. Both keep their state in the card's session, so
// a reset forgets a half-fetched answer and a half-received chain.
#pragma once

#include <cstddef>

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {

inline constexpr std::size_t kMaxResponsePiece = 256;  // data bytes of one response APDU
inline constexpr std::size_t kMaxChainedData = 4096;   // the card's buffer for the data of a chained command

// Response splitting (outermost stage). An answer with more than 256 data bytes leaves as its first 256 bytes
// with 61xx, xx the length of the next piece (00 for 256); GET RESPONSE 00 C0 00 00 Le then returns up to Le
// bytes (Le 00: 256) with 61xx while more remain and the answer's own status with the last piece. Any other
// command drops what was not fetched. GET RESPONSE with nothing to fetch gets 6985, other P1 P2 6A86.
ResponseApdu SplitLongResponses(SimulatedCard& card, const CommandApdu& command, const NextStage& next);

// Command chaining (inside secure messaging, so each chunk was opened on its own). A command with the
// chaining bit (CLA b5, 10) is a chunk: its data are kept and it is answered 9000. The next command with the
// same CLA (chaining bit aside), INS, P1 and P2 continues the chain; the one without the chaining bit ends it
// and runs with all the data, its own Le, and secureMessaging only when every piece came protected. A command
// with another header abandons the chain and runs on its own. More than kMaxChainedData bytes end the chain
// with 6700. Reader pseudo-commands (CLA FF) never chain.
ResponseApdu JoinChainedCommands(SimulatedCard& card, const CommandApdu& command, const NextStage& next);

}  // namespace Orv::CardSim
