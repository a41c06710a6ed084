// signer-assemble-xades: what a web page does with the signer's XML-mode answer. From the verification code,
// the scope and the digest it sent and the returned certificate, signature and signing time (hexadecimal), it
// rebuilds the SignedProperties and SignedInfo and writes the signed document: DATA_FILE's element followed
// by the assembled signature, inside <doc>, for `xmlsec1 --verify`.
//
//     signer-assemble-xades CODE SCOPE DIGEST_HEX CERTIFICATE_HEX SIGNATURE_HEX TIME_HEX DATA_FILE OUT.xml
#include <cstdio>
#include <fstream>
#include <sstream>

#include "signer/XadesBuilder.h"
#include "signer/tests/DerText.h"

using namespace Orv::Middleware::Signer;
using namespace Orv::Middleware::Signer::Testing;

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(
            stderr,
            "usage: signer-assemble-xades CODE SCOPE DIGEST_HEX CERTIFICATE_HEX SIGNATURE_HEX TIME_HEX "
            "DATA_FILE OUT.xml\n");
        return 2;
    }
    try {
        const std::string code = argv[1];
        const std::string scope = argv[2];
        const ByteVector digest = Hex(argv[3]);
        const ByteVector certificate = Hex(argv[4]);
        const ByteVector signature = Hex(argv[5]);
        const ByteVector timeBytes = Hex(argv[6]);
        const std::string signingTime(timeBytes.begin(), timeBytes.end());
        std::ifstream dataFile(argv[7]);
        std::stringstream data;
        data << dataFile.rdbuf();
        const X509Ptr decoded = DecodeCertificate(certificate);
        const auto certificateDigest = DigestBytes("sha512", certificate);
        if (!decoded || !certificateDigest) return 1;

        ByteVector properties, signedInfo;
        std::string propertiesDigest, propertiesDigestHex;
        if (XadesBuilder::CreateSignedProperties(code, signingTime,
                                                 Base64Encode(BuildIssuerSerial(decoded.get())),
                                                 Base64Encode(*certificateDigest), digest.size(), properties,
                                                 propertiesDigest, propertiesDigestHex) != 0 ||
            XadesBuilder::CreateSignedInfo(code, scope, Base64Encode(digest), propertiesDigest, digest.size(),
                                           signedInfo) != 0) {
            std::fprintf(stderr, "signer-assemble-xades: the fragments cannot be rebuilt\n");
            return 1;
        }
        const std::string id = "orvxid-" + code;
        const std::string document =
            "<doc>" + data.str() + "<orvds:Signature xmlns:orvds=\"" + kXmlDsigNamespace + "\" Id=\"" + id +
            "\">" + std::string(signedInfo.begin(), signedInfo.end()) + "<orvds:SignatureValue>" +
            Base64Encode(signature) +
            "</orvds:SignatureValue><orvds:Object><orvxades:QualifyingProperties xmlns:orvxades=\"" +
            kXadesNamespace + "\" Target=\"#" + id + "\">" +
            std::string(properties.begin(), properties.end()) +
            "</orvxades:QualifyingProperties></orvds:Object></orvds:Signature></doc>";
        std::ofstream out(argv[8]);
        out << document;
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signer-assemble-xades: %s\n", e.what());
        return 1;
    }
}
