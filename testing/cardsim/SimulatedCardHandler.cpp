// The in-process command handler over a simulated card.
#include "testing/cardsim/SimulatedCardHandler.h"

#include "terminal/TerminalException.h"

namespace Orv::CardSim {

using Middleware::Terminal::ApduCommand;
using Middleware::Terminal::ApduResponse;
using Middleware::Terminal::TerminalError;
using Middleware::Terminal::TerminalException;

void SimulatedCardHandler::RequireConnected() {
    // A removal is remembered: once connected_ is false, putting the card back is not enough, and
    // calls keep failing until Reconnect.
    if (!connected_ || !card_.IsPresent()) {
        connected_ = false;
        throw TerminalException(TerminalError::CardHasBeenRemoved, "Card has been removed.");
    }
}

void SimulatedCardHandler::BeginTransaction() {
    RequireConnected();
    // Only a depth count; it takes no lock on the card.
    ++transactionDepth_;
}

void SimulatedCardHandler::EndTransaction() {
    // Does not check the connection, so callers can unwind after a removal without an exception.
    // Surplus calls leave the depth at 0.
    if (transactionDepth_ > 0) --transactionDepth_;
}

bool SimulatedCardHandler::IsCardPresent() { return connected_ && card_.IsPresent(); }

void SimulatedCardHandler::Reconnect() {
    // Open transactions are dropped even when the card is absent and the reconnection fails.
    transactionDepth_ = 0;
    if (!card_.IsPresent()) {
        connected_ = false;
        throw TerminalException(TerminalError::CardHasBeenRemoved, "Card has been removed.");
    }
    card_.Reset();
    connected_ = true;
}

ApduResponse SimulatedCardHandler::Execute(const ApduCommand& command) {
    RequireConnected();
    CommandApdu wire{command.GetCla(), command.GetIns(),  command.GetP1(),
                     command.GetP2(),  command.GetData(), command.GetLe()};
    const Exchange exchange = card_.Transmit(wire.Encode());
    switch (exchange.event) {
        case ExchangeEvent::Reset:
            // connected_ stays true here, so the next command goes straight to the freshly reset
            // card.
            throw TerminalException(TerminalError::ConnectionReset, "Card connection has been reset.");
        case ExchangeEvent::Removed:
            connected_ = false;
            throw TerminalException(TerminalError::CardHasBeenRemoved, "Card has been removed.");
        case ExchangeEvent::None:
            break;
    }
    const Bytes& reply = exchange.response;
    // The two status bytes are the least a reply can hold; the arithmetic below relies on them.
    if (reply.size() < 2) {
        throw TerminalException(TerminalError::InvalidApduResponse, "Card response is too short.");
    }
    // The status word is the last two bytes, high byte first: a reply of 01 02 90 00 gives 9000
    // with data 01 02.
    const auto sw = static_cast<std::uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
    return ApduResponse(sw, Bytes(reply.begin(), reply.end() - 2));
}

}  // namespace Orv::CardSim
