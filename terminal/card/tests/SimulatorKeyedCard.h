// A card profile over a simulated card whose secure channel the test keys on both sides: each opening draws
// fresh keys and a fresh counter and starts the same session on the simulated card, so tests of protected
// commands do not depend on mutual authentication.
#pragma once

#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "terminal/card/Card.h"
#include "terminal/card/EidSecureChannel.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::Middleware::Terminal::Testing {

inline ByteVector RandomBytes(std::size_t count) {
    ByteVector bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

class SimulatorKeyedCard : public Card {
public:
    SimulatorKeyedCard(std::shared_ptr<ICommandHandler> connection, CardSim::SimulatedCard& simulated,
                       std::string reader = "Simulated Reader 0")
        : Card(std::move(reader), CardSim::ToHex(simulated.Atr()), std::move(connection), false,
               "OrvEidCard"),
          simulated_(simulated) {}

    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType) override {
        ++opened;
        const ByteVector kEnc = RandomBytes(16), kMac = RandomBytes(16), ssc = RandomBytes(8);
        simulated_.Security()->StartSession(kEnc, kMac, ssc);
        return std::make_shared<EidSecureChannel>(kEnc, kMac, ssc);
    }

    int opened = 0;

private:
    CardSim::SimulatedCard& simulated_;
};

}  // namespace Orv::Middleware::Terminal::Testing
