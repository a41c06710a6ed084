// The simulated card as a card of the scripted PC/SC.
#include "testing/cardsim/FakePcscCard.h"

namespace Orv::CardSim {

namespace Fake = Middleware::Platform::Testing;

// Wraps a simulated card for the scripted PC/SC: transmissions and resets go to the card by
// reference, which therefore has to stay alive, and an exchange that ended in a reset or removal
// is reported as the matching event.
Fake::FakeCard MakeFakeCard(SimulatedCard& card) {
    Fake::FakeCard fake;
    fake.atr = card.Atr();
    fake.protocol = SCARD_PROTOCOL_T1;
    fake.transmit = [&card](const Bytes& command) {
        const Exchange exchange = card.Transmit(command);
        Fake::FakeTransmitResult result{exchange.response, Fake::CardEvent::None};
        if (exchange.event == ExchangeEvent::Reset) result.event = Fake::CardEvent::Reset;
        if (exchange.event == ExchangeEvent::Removed) result.event = Fake::CardEvent::Removed;
        return result;
    };
    fake.onReset = [&card] { card.Reset(); };
    return fake;
}

}  // namespace Orv::CardSim
