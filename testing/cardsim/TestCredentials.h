// RSA key pairs and self-signed certificates for the certificate files of simulated cards. They are TEST
// credentials made with OpenSSL when first asked for (once per process, then shared by every profile), never
// data of real cards or holders. The private keys stay reachable so that the card's private-key operations
// can use them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim {

enum class CertificateRole {
    // Key usage digitalSignature and keyEncipherment; extended key usage clientAuth and smart-card logon.
    Authentication,
    // Key usage nonRepudiation only.
    Signature,
};

struct TestCredential {
    std::shared_ptr<EVP_PKEY> key;  // RSA-2048 key pair
    Bytes certificate;              // DER of the self-signed X.509 v3 certificate over that key
};

namespace TestCredentials {

// A fresh key pair and certificate with the role's key usages and the common name given.
TestCredential Make(CertificateRole role, const std::string& commonName);

// The process-wide credentials of the built-in profiles, made on first use.
std::shared_ptr<const TestCredential> Authentication();
std::shared_ptr<const TestCredential> Signature();
// The third key of cards that hold one (the health card's key 03): an authentication key.
std::shared_ptr<const TestCredential> Additional();

}  // namespace TestCredentials
}  // namespace Orv::CardSim
