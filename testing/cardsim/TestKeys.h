// Device key pairs for simulated cards and the tests that talk to them. They are TEST values derived from
// their names (the first and second half of SHA-256 of "cardsim test key " and the name), so anyone can
// recompute them and nobody mistakes them for keys of real cards. Never use them outside tests.
#pragma once

#include <string_view>

#include "testing/cardsim/sm/CardMutualAuthentication.h"

namespace Orv::CardSim::TestKeys {

// KE is the first half of the digest, KM the second. The built-in profiles use the names "DevUser/<key set>",
// "DevPerso/<key set>" and "DevAdmin/<key set>", the key set being the card class that owns the pair
// (PevCorporateCard uses TovCorporateCard's; "DevAdmin/CardManagement" stands for the card-management
// service's pair).
Sm::DeviceKeyPair Pair(std::string_view name);

}  // namespace Orv::CardSim::TestKeys
