// Reaches a simulated card in-process through the host's command-handler interface, without PC/SC. It behaves
// like a PC/SC connection: commands go out in the same wire form (Le always sent), a reset raises -10 and
// leaves the handler usable, a removal raises -13 now and on every later command until Reconnect.
#pragma once

#include "terminal/ApduCommand.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {

class SimulatedCardHandler : public Middleware::Terminal::ICommandHandler {
public:
    explicit SimulatedCardHandler(SimulatedCard& card) : card_(card) {}

    std::uint8_t GetMaxDataSize() override { return 255; }
    void BeginTransaction() override;
    void EndTransaction() override;
    bool IsCardPresent() override;
    void Reconnect() override;  // resets the card, as a PC/SC reconnection does
    Middleware::Terminal::ApduResponse Execute(const Middleware::Terminal::ApduCommand& command) override;

    int TransactionDepth() const { return transactionDepth_; }

private:
    void RequireConnected();

    SimulatedCard& card_;
    bool connected_ = true;
    int transactionDepth_ = 0;
};

}  // namespace Orv::CardSim
