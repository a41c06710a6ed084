// signer-assemble-cms: what a web page does with the signer's PDF-mode answer. From the document digest it
// sent and the returned certificate and signature (all hexadecimal), it rebuilds the signed attributes and
// writes a detached CMS SignedData (DER) that `openssl cms -verify` can check against the document.
//
//     signer-assemble-cms DIGEST_HEX CERTIFICATE_HEX SIGNATURE_HEX OUT.der
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>

#include "signer/CadesSignature.h"
#include "signer/tests/DerText.h"

using namespace Orv::Middleware::Signer;
using namespace Orv::Middleware::Signer::Testing;

namespace {

// Calls an i2d function through a type-erased pointer, so the issuer name and the serial share one
// path. Because der starts out null, OpenSSL allocates the buffer itself, and it must be freed
// here after the copy. A length of zero or less means nothing was encoded and gives an empty
// vector.
ByteVector Encoded(int (*encode)(const void*, unsigned char**), const void* value) {
    unsigned char* der = nullptr;
    const int length = encode(value, &der);
    if (length <= 0) return {};
    ByteVector bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 for unusable input, an exception or a failed write,
// and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: signer-assemble-cms DIGEST_HEX CERTIFICATE_HEX SIGNATURE_HEX OUT.der\n");
        return 2;
    }
    try {
        const ByteVector digest = Hex(argv[1]);
        const ByteVector certificate = Hex(argv[2]);
        const ByteVector signature = Hex(argv[3]);
        const auto choice = SelectDigest(digest.size());
        const X509Ptr decoded = DecodeCertificate(certificate);
        if (!choice || !decoded) {
            std::fprintf(stderr, "signer-assemble-cms: unusable digest or certificate\n");
            return 1;
        }
        const ByteVector attributes = BuildSignedAttributes(decoded.get(), digest, *choice);
        const ByteVector issuer =
            Encoded([](const void* v,
                       unsigned char** out) { return i2d_X509_NAME(static_cast<const X509_NAME*>(v), out); },
                    X509_get_issuer_name(decoded.get()));
        // This is the serial as the certificate encodes it, not the zero-padded one: a verifier
        // finds the signer by comparing issuer and serial with the certificate.
        const ByteVector serial = Encoded(
            [](const void* v, unsigned char** out) {
                return i2d_ASN1_INTEGER(static_cast<const ASN1_INTEGER*>(v), out);
            },
            X509_get0_serialNumber(decoded.get()));
        const ByteVector algorithm = Tlv(0x30, Cat({Tlv(0x06, Hex(choice->oidHex)), Tlv(0x05, {})}));
        // The signature covers the attributes as a SET (0x31), but SignerInfo carries them under
        // an implicit [0] tag. Only the first byte differs; length and contents stay as signed.
        ByteVector implicitAttributes = attributes;
        implicitAttributes[0] = 0xA0;
        const ByteVector signerInfo =
            Tlv(0x30, Cat({Tlv(0x02, {0x01}), Tlv(0x30, Cat({issuer, serial})), algorithm, implicitAttributes,
                           Tlv(0x30, Cat({Tlv(0x06, Hex("2A864886F70D010101")), Tlv(0x05, {})})),
                           Tlv(0x04, signature)}));
        // The content info holds only the id-data type and no content, which makes the signature
        // detached. Both SETs have a single element, so no DER sorting is needed.
        const ByteVector signedData = Tlv(0x30, Cat({Tlv(0x02, {0x01}), Tlv(0x31, algorithm),
                                                     Tlv(0x30, Tlv(0x06, Hex("2A864886F70D010701"))),
                                                     Tlv(0xA0, certificate), Tlv(0x31, signerInfo)}));
        const ByteVector cms = Tlv(0x30, Cat({Tlv(0x06, Hex("2A864886F70D010702")), Tlv(0xA0, signedData)}));
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(cms.data()), static_cast<std::streamsize>(cms.size()));
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signer-assemble-cms: %s\n", e.what());
        return 1;
    }
}
