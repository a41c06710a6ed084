// The IAS applet's commands on security data objects, PINs and private keys, as the simulated card answers
// them: GET DATA and PUT DATA (00 CB / 00 DB 3F FF), VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
// MANAGE SECURITY ENVIRONMENT SET 41 A4 / 41 B8, INTERNAL AUTHENTICATE and PSO DECIPHER. The objects are the
// profile's (CardProfile::securityObjects); the security status (verified PINs, the keys chosen by MSE SET)
// lasts until the next reset. See the README for the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace Orv::CardSim {

class SimulatedCard;

// Lives in SimulatedCard::Session: cleared by every reset.
struct SecurityStatus {
    std::set<std::uint8_t> verifiedPins;
    std::optional<std::uint8_t> signatureKey;  // MSE SET 41 A4
    std::optional<std::uint8_t> decipherKey;   // MSE SET 41 B8
};

// Registers the handlers on the card. SimulatedCard does so for every profile with secure messaging (the
// cards that hold the applet).
void RegisterSecurityCommands(SimulatedCard& card);

}  // namespace Orv::CardSim
