// Certificate selection and signing with the chosen certificate's key.
#include "signer/CertificateStore.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/SmartCardKeyProvider.h"
#include "signer/CadesSignature.h"
#include "signer/CertificateChecks.h"
#include "signer/XadesBuilder.h"

namespace Orv::Middleware::Signer {

// Narrows the user's store to certificates fit for signing, lets the user choose one, and signs
// with the key behind it. IsOfferedForSigning decides what SelectCertificate puts in the dialog,
// and the chosen entry then goes back into VerifyCertificate, SignHash or SignXml. Both signing
// methods leave the signature format to free functions and hand them a KeySigner from
// MakeKeySigner, which looks for the key when it is called, not when it is made. A certificate
// that does not decode is not offered.
bool IsOfferedForSigning(const ByteVector& certificateDer, const std::vector<ByteVector>& acceptedIssuers) {
    X509Ptr certificate = DecodeCertificate(certificateDer);
    if (!certificate) return false;
    const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(const_cast<X509_NAME*>(issuer), &der, &length) != 1) return false;
    const ByteVector issuerDer(der, der + length);
    if (std::find(acceptedIssuers.begin(), acceptedIssuers.end(), issuerDer) == acceptedIssuers.end())
        return false;
    // Only a key-usage extension with nonRepudiation qualifies.
    if ((X509_get_extension_flags(certificate.get()) & EXFLAG_KUSAGE) == 0) return false;
    // OpenSSL reports every usage bit as set when the extension is absent, so without the flag
    // test above such a certificate would pass here.
    return (X509_get_key_usage(certificate.get()) & KU_NON_REPUDIATION) != 0;
}

// The prompts are held by reference and must outlive the store. my_ may be null afterwards, so
// each use of it tests it first.
CertificateStore::CertificateStore(std::shared_ptr<SigningEngine> engine,
                                   std::vector<ByteVector> acceptedIssuers, ISignerPrompts& prompts)
    : my_(Platform::CertificateStore::OpenCurrentUser("MY")),
      engine_(std::move(engine)),
      acceptedIssuers_(std::move(acceptedIssuers)),
      prompts_(prompts) {}

int CertificateStore::SelectCertificate(const std::string& title, const std::string& text,
                                        ChosenCertificate& chosen) {
    std::vector<ChosenCertificate> offered;
    if (my_) {
        for (auto& certificate : my_->Enumerate()) {
            if (IsOfferedForSigning(certificate->GetEncoded(), acceptedIssuers_))
                offered.push_back(certificate);
        }
    }
    // The dialog is shown even when nothing qualified.
    const auto choice = prompts_.SelectCertificate(title, text, offered);
    // The choice is an index into `offered`, not into the store. With three offered, 0 to 2 select
    // one; 3 or no choice gives -21.
    if (choice && *choice < offered.size()) {
        chosen = offered[*choice];
        return 0;
    }
    return offered.empty() ? -32 : -21;
}

int CertificateStore::VerifyCertificate(const ChosenCertificate& chosen) {
    // The qualification is needed: inside the class the plain name finds this member, not the free
    // function.
    return Signer::VerifyCertificate(chosen->GetEncoded());
}

KeySigner CertificateStore::MakeKeySigner(const ChosenCertificate& chosen) {
    // Holds the certificate entry by shared ownership but the store by bare pointer, so the signer
    // must not be called after the store is gone.
    return [this, chosen](const EVP_MD* digest, const ByteVector& data, ByteVector& signature) -> int {
        X509Ptr certificate = DecodeCertificate(chosen->GetEncoded());
        if (!certificate) return -1;
        // Checked before the key search, so an expired key ends in -22 without a PIN prompt.
        if (!CheckPrivateKeyUsagePeriod(certificate.get(), CurrentAsn1Time())) return -22;

        // The key the chosen certificate's entry names, and no other.
        if (!my_ || !engine_) return -34;
        const auto info = my_->GetKeyProviderInfo(*chosen);
        if (!info) return -34;
        // The search uses the module too, which a use of the engine starts and ends.
        const auto use = engine_->LockForUse();
        // `use` stays in scope until the return, so the search and the signing fall within one use
        // of the engine.
        const auto uri = Platform::FindSmartCardKeyUri(engine_->GetModulePath(), *info, chosen->GetEncoded());
        if (!uri) return -34;

        const std::string subject = chosen->GetSubjectName();
        PinPromptSession session([this, subject]() { return prompts_.AskPin(subject); });
        return engine_->Sign(*uri, session, digest, data, signature);
    };
}

int CertificateStore::SignHash(const ChosenCertificate& chosen, const ByteVector& digest,
                               ByteVector& signature, ByteVector& certificate) {
    return Signer::SignHash(chosen->GetEncoded(), digest, MakeKeySigner(chosen), signature, certificate);
}

int CertificateStore::SignXml(const ChosenCertificate& chosen, const std::string& verificationCode,
                              const std::string& scope, const ByteVector& digest, ByteVector& signature,
                              ByteVector& certificate, ByteVector& signingTime) {
    return Signer::SignXml(chosen->GetEncoded(), verificationCode, scope, digest, MakeKeySigner(chosen),
                           signature, certificate, signingTime);
}

}  // namespace Orv::Middleware::Signer
