// Turns RSA keys given as DER into the component byte strings of the card's key objects, ready to be written
// to the card.
#pragma once

#include <cstdint>

#include "terminal/ByteVector.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Terminal {

// Fills P, Q, Dp, Dq and QInv of the private key, each left-padded to half the modulus length. The data is a
// DER private key (PKCS #1 or PKCS #8) when it starts with 30 82; otherwise it is taken as such a key
// encrypted with AES-256-CBC under decryptionKey (zero IV, no padding). keySize is the modulus length in
// bytes (128 or 256); 0 takes the private key object's own key size.
void ImportRsaPrivateKey(const ByteVector& data, const ByteVector& decryptionKey, PrivateKey& privateKey,
                         std::uint16_t keySize);

// Fills Exponent and Modulus of the public key from a DER SubjectPublicKeyInfo, big-endian without leading
// zeros.
void ImportRsaPublicKey(const ByteVector& der, PublicKey& publicKey);

}  // namespace Orv::Middleware::Terminal
