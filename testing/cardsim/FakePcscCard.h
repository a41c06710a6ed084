// Puts a simulated card into a reader of the scripted PC/SC, so that the real PC/SC connection code talks to
// it in-process. Resets and removals the card is told to inject reach the connection as pcsc-lite would
// report them.
#pragma once

#include <string>

#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {

// The card must outlive its time in the reader.
Middleware::Platform::Testing::FakeCard MakeFakeCard(SimulatedCard& card);

inline void InsertSimulatedCard(Middleware::Platform::Testing::FakePcsc& pcsc, const std::string& reader,
                                SimulatedCard& card) {
    pcsc.InsertCard(reader, MakeFakeCard(card));
}

}  // namespace Orv::CardSim
