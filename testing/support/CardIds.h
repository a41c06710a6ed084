// The card ids of simulated cards, as the card module puts them into its container names, and the serial
// number of the second simulated card that tests with two readers put into the rig's other reader.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "testing/cardsim/CardApdu.h"

namespace Orv::Testing {

// MD5 over the serial number's bytes, as 32 upper-case hexadecimal digits.
inline std::string CardId(const CardSim::Bytes& serialNumber) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(serialNumber.data(), serialNumber.size(), digest, &length, EVP_md5(), nullptr);
    return CardSim::ToHex(CardSim::Bytes(digest, digest + length));
}

// Not the serial number of any of the simulator's profiles, so its card id is a card of its own.
inline const CardSim::Bytes kSecondSerial{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                          0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

}  // namespace Orv::Testing
