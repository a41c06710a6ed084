// Derivation of the simulator's test device keys.
#include "testing/cardsim/TestKeys.h"

#include <openssl/sha.h>

#include <string>

namespace Orv::CardSim::TestKeys {

// Hashes a fixed label plus the name, so one name gives the same pair in every run and nothing is
// stored; the 32-byte digest exactly fills two 16-byte keys.
Sm::DeviceKeyPair Pair(std::string_view name) {
    std::string label = "cardsim test key ";
    label.append(name);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
    return Sm::DeviceKeyPair{Bytes(digest, digest + 16), Bytes(digest + 16, digest + 32)};
}

}  // namespace Orv::CardSim::TestKeys
