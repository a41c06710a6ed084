// The signer's settings: the user's Qt settings file (~/.config/ORV/Signer.conf) for the service's
// certificate chain, the allowed origins, the accepted issuers and the PKCS#11 module, and the protected key
// file (the one that holds the device keys) for the TLS key's password.
//
//   [Service]
//   CertificateChain=/path/to/chain-and-key.pem     ; server certificate, its chain, then its private key
//   AllowedOrigins=https://sign.example.org, http://127.0.0.1:8080
//   Pkcs11Module=/usr/lib/x86_64-linux-gnu/orv/libOrvEidPkcs11.so
//   [Certificates]
//   AcceptedIssuers=<hex DER Name>, <hex DER Name>, ...
//
// and in the key file:   [Signer]  TlsKeyPassword=...
#pragma once

#include <string>
#include <vector>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Signer {

struct SignerSettings {
    std::string certificateChainFile;
    std::string keyPassword;  // wiped by the service once the TLS context holds the key
    std::vector<std::string> allowedOrigins;
    std::vector<Terminal::ByteVector> acceptedIssuers;
    std::string pkcs11Module;

    // Reads the settings; a key file without a password leaves it empty (an unencrypted key). Throws
    // TerminalException (-11) when the key file exists but cannot be used.
    static SignerSettings Load();
};

// The six issuers accepted when the settings name none: C=HR, O=Vestrima d.d., organizationIdentifier
// VATHR-00000000001 and the common names TESTLUMENCA, LUMENCA, TESTTOVCA, TOVCA, TESTVESTRIMA, VESTRIMA.
std::vector<Terminal::ByteVector> DefaultAcceptedIssuers();

// The DER of a Name of C, O, organizationIdentifier and CN, each its own RDN, in that order (C printable,
// the others UTF-8).
Terminal::ByteVector EncodeIssuerName(const std::string& country, const std::string& organization,
                                      const std::string& organizationIdentifier,
                                      const std::string& commonName);

}  // namespace Orv::Middleware::Signer
