// One PKCS#12 file read for an import into the card: its user certificate and its RSA private key (PKCS #1
// DER). The key bytes are wiped when the record is emptied or goes away.
#pragma once

#include <memory>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/Certificate.h"
#include "terminal/SecretBytes.h"

namespace Orv::Middleware::Client {

class PfxFile {
public:
    PfxFile() = default;
    PfxFile(const PfxFile&) = delete;
    PfxFile& operator=(const PfxFile&) = delete;
    ~PfxFile();

    // Reads and checks the file. Throws TerminalException: -14 the file cannot be opened, -15 not PKCS#12
    // (or a parse failure other than the password), -16 wrong password, -17 no private key (also a file of
    // certificates only), -18 a key without its certificate,
    // -19 a key that is not RSA, -20 a certificate key other than 1024 or 2048 bits; -1 when
    // OpenSSL cannot take the bytes. RC2- and 3DES-protected files are read as well as AES-protected ones.
    void Load(const std::string& path, const std::string& password);

    std::shared_ptr<Terminal::Certificate> GetCertificate() const { return certificate_; }
    const Terminal::ByteVector& GetPrivateKey() const { return privateKey_.Get(); }

private:
    void Clear();

    Terminal::SecretBytes privateKey_;
    std::shared_ptr<Terminal::Certificate> certificate_;
};

}  // namespace Orv::Middleware::Client
