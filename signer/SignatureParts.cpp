// Digest choice, IssuerSerial and the RSA signing step shared by the CAdES and XAdES signatures.
#include "signer/SignatureParts.h"

#include <openssl/asn1.h>

#include <array>
#include <memory>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Signer {

namespace {

// Supplies the steps both signature formats build on: choosing algorithms by digest length,
// encoding the certificate's issuer and serial, hashing, signing, and converting certificates to
// and from DER. The functions share no state. BuildIssuerSerial wraps WriteIssuerSerial for
// callers without an open builder. Failures come back as an empty result, a null pointer or a
// code, except in WriteIssuerSerial, which throws when the issuer cannot be encoded.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

constexpr int kInternal = -1;

}  // namespace

std::optional<DigestChoice> SelectDigest(std::size_t digestLength) {
    switch (digestLength) {
        case 32:
            return DigestChoice{"sha256", "608648016503040201",
                                "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                "http://www.w3.org/2001/04/xmlenc#sha256"};
        case 48:
            // The digest URI for SHA-384 lies in xmldsig-more while the other two lie in xmlenc,
            // so these URIs cannot be derived from one pattern.
            return DigestChoice{"sha384", "608648016503040202",
                                "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
                                "http://www.w3.org/2001/04/xmldsig-more#sha384"};
        case 64:
            return DigestChoice{"sha512", "608648016503040203",
                                "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
                                "http://www.w3.org/2001/04/xmlenc#sha512"};
        default:
            return std::nullopt;
    }
}

// A 5-byte serial gets 3 zero bytes in front and a 9-byte one gets 11; lengths of 8, 20 and above
// 20 pass unchanged. Leading zeros leave the number's value as it was.
ByteVector PadSerialNumber(const ByteVector& magnitude) {
    std::size_t target = magnitude.size();
    if (magnitude.size() < 8) {
        target = 8;
    } else if (magnitude.size() > 8 && magnitude.size() < 20) {
        target = 20;
    }
    ByteVector padded(target - magnitude.size(), 0x00);
    padded.insert(padded.end(), magnitude.begin(), magnitude.end());
    return padded;
}

void WriteIssuerSerial(Terminal::TlvBuilder& builder, const X509* certificate) {
    unsigned char* issuerDer = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer, which must go back through
    // OPENSSL_free.
    const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(certificate), &issuerDer);
    if (issuerLength <= 0) {
        throw Terminal::TerminalException(Terminal::TerminalError::InternalError,
                                          "Unable to encode issuer name.");
    }
    const ByteVector issuer(issuerDer, issuerDer + issuerLength);
    OPENSSL_free(issuerDer);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    const unsigned char* serialData = ASN1_STRING_get0_data(serial);
    // OpenSSL keeps the magnitude without DER's sign byte: a serial of 0x80 is one byte here,
    // though its DER content is 00 80.
    const ByteVector magnitude(serialData, serialData + ASN1_STRING_length(serial));

    builder.Open("30");
    builder.Open("30");
    // The tag wraps the complete Name, its own SEQUENCE header included, because a Name is a
    // CHOICE and can only be tagged explicitly.
    builder.Add("A4", issuer);
    builder.Close();
    builder.Add("02", PadSerialNumber(magnitude));
    builder.Close();
}

ByteVector BuildIssuerSerial(const X509* certificate) {
    Terminal::TlvBuilder builder;
    WriteIssuerSerial(builder, certificate);
    return builder.GetData();
}

std::optional<ByteVector> DigestBytes(const char* opensslName, const ByteVector& data) {
    const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, opensslName, nullptr));
    if (!md) {
        return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md.get(), nullptr) != 1) {
        return std::nullopt;
    }
    // The buffer has room for the largest digest, so only the first `length` bytes count: 32 for
    // SHA-256.
    return ByteVector(digest.begin(), digest.begin() + length);
}

// `signature` is assigned only on success, so a failed call leaves the caller's bytes as they
// were.
int SignWithPrivateKey(EVP_PKEY* key, const EVP_MD* digest, const ByteVector& data, ByteVector& signature,
                       const std::function<int()>& finalStepFailure) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || key == nullptr || digest == nullptr ||
        EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
        EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1) {
        return kInternal;
    }
    std::size_t length = 0;
    // With a null buffer this call only reports the largest possible signature size; the second
    // one signs.
    if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        return kInternal;
    }
    ByteVector produced(length);
    if (EVP_DigestSignFinal(context.get(), produced.data(), &length) != 1) {
        // The callback runs at this point only, so its code describes a failure of the signing
        // itself and not of the setup.
        return finalStepFailure ? finalStepFailure() : kInternal;
    }
    // The second call sets `length` to the bytes really written, which may be fewer than were
    // reserved.
    produced.resize(length);
    signature = std::move(produced);
    return 0;
}

X509Ptr DecodeCertificate(const ByteVector& der) {
    // d2i_X509 moves the cursor past what it decoded. For a 900-byte certificate followed by 2
    // more bytes it stops at 900 of 902, and the result is null.
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (certificate && cursor != der.data() + der.size()) {
        return nullptr;  // trailing bytes: not one certificate
    }
    return certificate;
}

ByteVector EncodeCertificate(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return {};
    }
    ByteVector bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace Orv::Middleware::Signer
