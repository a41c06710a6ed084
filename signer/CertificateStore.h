// The signer's view of the user's certificate stores for one request: which certificates of "MY" are offered
// for signing, the user's choice among them, the checks of the chosen one, and signing with its key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"
#include "signer/SignatureParts.h"
#include "signer/SignerPrompts.h"
#include "signer/SigningEngine.h"

namespace Orv::Middleware::Signer {

using ChosenCertificate = std::shared_ptr<Platform::StoreCertificate>;

// True when the certificate is offered for signing: its issuer Name is one of the accepted ones, byte for
// byte, and its key usage holds nonRepudiation.
bool IsOfferedForSigning(const ByteVector& certificateDer, const std::vector<ByteVector>& acceptedIssuers);

class CertificateStore {
public:
    CertificateStore(std::shared_ptr<SigningEngine> engine, std::vector<ByteVector> acceptedIssuers,
                     ISignerPrompts& prompts);

    // 0 with the chosen certificate; -21 when the user chose nothing among offered certificates; -32 when
    // nothing was offered; -1 when the store cannot be read.
    int SelectCertificate(const std::string& title, const std::string& text, ChosenCertificate& chosen);
    // 0, -23, -24, -25, -26, -27, -28 or -1.
    int VerifyCertificate(const ChosenCertificate& chosen);
    // CAdES signed attributes (PDF). 0, -1, -6, -21, -22, -34.
    int SignHash(const ChosenCertificate& chosen, const ByteVector& digest, ByteVector& signature,
                 ByteVector& certificate);
    // XAdES SignedInfo (XML). 0, -1, -6, -21, -22, -34.
    int SignXml(const ChosenCertificate& chosen, const std::string& verificationCode,
                const std::string& scope, const ByteVector& digest, ByteVector& signature,
                ByteVector& certificate, ByteVector& signingTime);

private:
    // Checks the key's usage period, finds the key through the engine (asking the PIN) and signs.
    KeySigner MakeKeySigner(const ChosenCertificate& chosen);

    std::unique_ptr<Platform::CertificateStore> my_;
    std::shared_ptr<SigningEngine> engine_;
    std::vector<ByteVector> acceptedIssuers_;
    ISignerPrompts& prompts_;
};

}  // namespace Orv::Middleware::Signer
