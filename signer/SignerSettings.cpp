// Reading the signer's settings.
#include "signer/SignerSettings.h"

#include <openssl/x509.h>

#include <QSettings>
#include <QStringList>
#include <cstdlib>
#include <memory>

#include "terminal/Encoding.h"
#include "terminal/FileSystem.h"
#include "terminal/card/DeviceKeys.h"

namespace Orv::Middleware::Signer {

namespace {

// Builds the signer's settings in one pass: paths and lists come from QSettings, gaps are filled
// with a default module path and a built-in issuer list, and the TLS password comes from the key
// file alone. ReadList drops blank entries, so a list of nothing but commas counts as unset.
// Accepted issuers end up as DER names either way, decoded from hex or encoded here.
std::vector<std::string> ReadList(const QSettings& settings, const char* key) {
    std::vector<std::string> values;
    // QSettings reads "a, b" as a list and "a" as one text.
    for (const QString& value : settings.value(key).toStringList()) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty()) values.push_back(trimmed.toStdString());
    }
    return values;
}

}  // namespace

Terminal::ByteVector EncodeIssuerName(const std::string& country, const std::string& organization,
                                      const std::string& organizationIdentifier,
                                      const std::string& commonName) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    const auto add = [&](const char* field, int type, const std::string& value) {
        // Position -1 appends and set 0 opens a new RDN, so the order of the add calls below is
        // the order in the DER.
        X509_NAME_add_entry_by_txt(name.get(), field, type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    };
    add("C", V_ASN1_PRINTABLESTRING, country);
    add("O", V_ASN1_UTF8STRING, organization);
    add("organizationIdentifier", V_ASN1_UTF8STRING, organizationIdentifier);
    add("CN", V_ASN1_UTF8STRING, commonName);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, hence the OPENSSL_free
    // after the copy.
    const int length = i2d_X509_NAME(name.get(), &der);
    if (length <= 0) return {};
    Terminal::ByteVector bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::vector<Terminal::ByteVector> DefaultAcceptedIssuers() {
    std::vector<Terminal::ByteVector> issuers;
    for (const char* commonName :
         {"TESTLUMENCA", "LUMENCA", "TESTTOVCA", "TOVCA", "TESTVESTRIMA", "VESTRIMA"})
        issuers.push_back(EncodeIssuerName("HR", "Vestrima d.d.", "VATHR-00000000001", commonName));
    return issuers;
}

SignerSettings SignerSettings::Load() {
    SignerSettings result;
    // QSettings falls back by default: a key missing from the user's file is also looked up in the
    // organization-wide and system-wide ones.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "ORV", "Signer");
    result.certificateChainFile = settings.value("Service/CertificateChain").toString().toStdString();
    // With no origin listed, the service refuses every POST.
    result.allowedOrigins = ReadList(settings, "Service/AllowedOrigins");
    result.pkcs11Module = settings.value("Service/Pkcs11Module").toString().toStdString();
    if (result.pkcs11Module.empty())
        result.pkcs11Module = Terminal::GetModuleDirectory() + "libOrvEidPkcs11.so";
    for (const std::string& hex : ReadList(settings, "Certificates/AcceptedIssuers")) {
        // The try sits inside the loop so that a bad entry drops only itself.
        try {
            result.acceptedIssuers.push_back(Terminal::StringToBytes(hex, Terminal::Encoding::Hex));
        } catch (const std::exception&) {
            // A value that is not hexadecimal names no issuer.
        }
    }
    // The defaults replace, never extend: one entry that decodes switches off all six, while a
    // list of only bad entries brings them back.
    if (result.acceptedIssuers.empty()) result.acceptedIssuers = DefaultAcceptedIssuers();

    // The password is a deployment secret: only the protected key file holds it.
    bool haveKeyFile = false;
    // The lookup serves as an existence test: a throw here means no key file and leaves the
    // password empty. LoadKeyFileValue is called outside this try so that its exceptions reach the
    // caller.
    try {
        Terminal::GetDeviceKeyFilePath();
        haveKeyFile = true;
    } catch (const std::exception&) {
    }
    if (haveKeyFile) {
        if (auto password = Terminal::LoadKeyFileValue("Signer", "TlsKeyPassword")) {
            result.keyPassword.assign(reinterpret_cast<const char*>(password->Get().data()),
                                      password->size());
        }
    }
    return result;
}

}  // namespace Orv::Middleware::Signer
