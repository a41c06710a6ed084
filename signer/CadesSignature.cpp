// CAdES signed attributes and the PDF-mode signing procedure.
#include "signer/CadesSignature.h"

#include <memory>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Signer {

namespace {

// Builds the DER attributes that a PDF-mode signature covers and has the caller's key signer sign
// them. SignHash decodes the certificate, lets the digest's length choose the algorithm, and
// passes both to BuildSignedAttributes, whose bytes go to the signer. That one algorithm serves
// for the certificate hash inside the attributes and for the signature over them. The outputs are
// written after the signer has succeeded.
struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

}  // namespace

ByteVector BuildSignedAttributes(const X509* certificate, const ByteVector& digest,
                                 const DigestChoice& choice) {
    const ByteVector certificateDer = EncodeCertificate(certificate);
    const std::optional<ByteVector> certificateHash = DigestBytes(choice.opensslName, certificateDer);
    if (certificateDer.empty() || !certificateHash) {
        throw Terminal::TerminalException(Terminal::TerminalError::InternalError,
                                          "Unable to hash the signing certificate.");
    }

    // The order is the one verifiers rebuild; it also happens to be DER's SET OF order, as the
    // contentType and messageDigest attributes are always shorter than the signingCertificateV2 one.
    Terminal::TlvBuilder builder;
    // CMS signs the attributes under the universal SET tag 31, although a SignerInfo stores the
    // same content under an implicit [0] tag.
    builder.Open("31");

    builder.Open("30");
    builder.Add("06", Terminal::StringToBytes("2A864886F70D010903", Terminal::Encoding::Hex));
    builder.Open("31");
    builder.Add("06", Terminal::StringToBytes("2A864886F70D010701", Terminal::Encoding::Hex));
    builder.Close();
    builder.Close();

    builder.Open("30");
    builder.Add("06", Terminal::StringToBytes("2A864886F70D010904", Terminal::Encoding::Hex));
    builder.Open("31");
    builder.Add("04", digest);
    builder.Close();
    builder.Close();

    builder.Open("30");
    builder.Add("06", Terminal::StringToBytes("2A864886F70D010910022F", Terminal::Encoding::Hex));
    builder.Open("31");
    builder.Open("30");  // SigningCertificateV2
    builder.Open("30");  // certs
    builder.Open("30");  // ESSCertIDv2
    builder.Open("30");  // hashAlgorithm, present also for SHA-256
    builder.Add("06", Terminal::StringToBytes(choice.oidHex, Terminal::Encoding::Hex));
    builder.Add("05", ByteVector{});
    builder.Close();
    builder.Add("04", *certificateHash);
    WriteIssuerSerial(builder, certificate);
    // Still open here are ESSCertIDv2, certs, SigningCertificateV2, the value SET, the attribute
    // SEQUENCE and the outer SET: six levels, as hashAlgorithm was closed above. A new nested
    // element must keep this count in step.
    for (int i = 0; i < 6; ++i) {
        builder.Close();
    }
    return builder.GetData();
}

int SignHash(const ByteVector& certificateDer, const ByteVector& digest, const KeySigner& signer,
             ByteVector& signature, ByteVector& certificate) {
    const X509Ptr decoded = DecodeCertificate(certificateDer);
    if (!decoded) {
        return -1;
    }
    const std::optional<DigestChoice> choice = SelectDigest(digest.size());
    if (!choice) {
        return -1;
    }
    const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, choice->opensslName, nullptr));
    if (!md) {
        return -1;
    }
    const ByteVector encoded = EncodeCertificate(decoded.get());
    if (encoded.empty()) {
        return -1;
    }
    const ByteVector attributes = BuildSignedAttributes(decoded.get(), digest, *choice);

    ByteVector produced;
    // The signer gets the attributes themselves plus the algorithm, not a finished hash. Its
    // result lands in a local, so a failure leaves the caller's buffers as they were.
    if (const int result = signer(md.get(), attributes, produced); result != 0) {
        return result;
    }
    signature = std::move(produced);
    // Hands out the re-encoded certificate, not the input bytes, because the hash in the
    // attributes was taken over this encoding.
    certificate = encoded;
    return 0;
}

}  // namespace Orv::Middleware::Signer
