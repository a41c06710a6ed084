/*
 * Issues short-lived P-256 certificates through the OpenSSL library and keeps them with their keys
 * as PEM files in a temporary folder. The constructor writes each CA before the server certificate
 * it signs, because MakeServer reads the CA's key and certificate back from those files. Check
 * turns a failed OpenSSL or file step into an exception, which stops the construction. Pki()
 * builds the set on first use and hands out the same one afterwards. RunOpenSsl stands apart from
 * this and runs the openssl command-line tool for callers.
 */
#include "client/tests/TestPki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QProcess>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ClientTesting {

// A failed start, a timeout, a crash or a nonzero exit code throws std::runtime_error; once the
// tool has started, the message carries its arguments and its error output.
QByteArray RunOpenSsl(const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(30000)) throw std::runtime_error("openssl did not start");
    process.write(input);
    // Signals the end of stdin; a command that reads its input to the end would otherwise wait
    // until the timeout below.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// A certificate of the key for the subject's common name, valid for two days from now, with the extensions
// ("name = value" as openssl's configuration takes them), signed by the issuer (itself when null).
CertificatePtr Issue(EVP_PKEY* key, const char* commonName, long serial,
                     const std::vector<std::pair<int, const char*>>& extensions, const X509* issuer = nullptr,
                     EVP_PKEY* issuerKey = nullptr) {
    CertificatePtr certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
          "subject");
    // Without an issuer the certificate is its own signer, and its own key signs it below. An
    // issuer has to come with its key, since a null issuerKey falls back to the subject's key.
    const X509* signer = issuer != nullptr ? issuer : certificate.get();
    Check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer");
    Check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extensions are computed from these two certificates: "hash" from the subject's public
    // key, "keyid" from the signer's key identifier. The public key must therefore be set before
    // the loop runs.
    X509V3_set_ctx(&context, const_cast<X509*>(signer), certificate.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        Check(extension != nullptr && X509_add_ext(certificate.get(), extension, -1) == 1, "extension");
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, or 0 on failure.
    Check(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "signature");
    return certificate;
}

KeyPtr ReadKey(const QString& path) {
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "rb");
    Check(file != nullptr, "open key");
    KeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    // Closed before the result is checked, so that an unreadable key does not leave the file open
    // when Check throws.
    std::fclose(file);
    Check(key != nullptr, "read key");
    return key;
}

CertificatePtr ReadCertificate(const QString& path) {
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "rb");
    Check(file != nullptr, "open certificate");
    CertificatePtr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    Check(certificate != nullptr, "read certificate");
    return certificate;
}

// Writes a fresh P-256 key and the certificate the maker issues for it as PEM files.
template <class Maker>
void WriteKeyAndCertificate(const QString& keyPath, const QString& certificatePath, Maker&& make) {
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    const CertificatePtr certificate = make(key.get());
    FILE* keyFile = std::fopen(keyPath.toLocal8Bit().constData(), "wb");
    Check(keyFile != nullptr, "create key file");
    const bool keyWritten =
        PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first in the condition so that it runs even after a failed write; its own
    // result matters too, since buffered data may only reach the disk here.
    Check(std::fclose(keyFile) == 0 && keyWritten, "write key");
    FILE* certificateFile = std::fopen(certificatePath.toLocal8Bit().constData(), "wb");
    Check(certificateFile != nullptr, "create certificate file");
    const bool certificateWritten = PEM_write_X509(certificateFile, certificate.get()) == 1;
    Check(std::fclose(certificateFile) == 0 && certificateWritten, "write certificate");
}

}  // namespace

TestPki::TestPki() {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    MakeCa(QStringLiteral("ca"), QStringLiteral("Activation Test CA"));
    MakeServer(QStringLiteral("server"), QStringLiteral("ca"));
    MakeCa(QStringLiteral("other-ca"), QStringLiteral("Unrelated Test CA"));
    MakeServer(QStringLiteral("other-server"), QStringLiteral("other-ca"));
}

void TestPki::MakeCa(const QString& name, const QString& commonName) {
    // Held in a local because the lambda passes a raw pointer into these bytes on to Issue.
    const QByteArray cn = commonName.toUtf8();
    WriteKeyAndCertificate(dir_.filePath(name + ".key"), dir_.filePath(name + ".pem"), [&](EVP_PKEY* key) {
        // No issuer is passed, so the CA signs itself; CA:TRUE and keyCertSign are what let a
        // verifier accept it as the signer of other certificates.
        return Issue(key, cn.constData(), 1,
                     {{NID_subject_key_identifier, "hash"},
                      {NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    });
}

void TestPki::MakeServer(const QString& name, const QString& ca) {
    const KeyPtr caKey = ReadKey(dir_.filePath(ca + ".key"));
    const CertificatePtr caCertificate = ReadCertificate(dir_.filePath(ca + ".pem"));
    WriteKeyAndCertificate(dir_.filePath(name + ".key"), dir_.filePath(name + ".pem"), [&](EVP_PKEY* key) {
        // The address is listed both as a DNS name and as an IP entry, so it matches whichever
        // kind a client compares with the host it connected to.
        return Issue(key, "127.0.0.1", 2,
                     {{NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid"},
                      {NID_subject_alt_name, "DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_basic_constraints, "CA:FALSE"}},
                     caCertificate.get(), caKey.get());
    });
}

const TestPki& Pki() {
    // Initialised on the first call, even when several threads arrive at once; if the constructor
    // throws, the next call tries again. The folder is removed when the program ends normally.
    static const TestPki pki;
    return pki;
}

}  // namespace ClientTesting
