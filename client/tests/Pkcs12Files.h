// PKCS#12 files made for a test with the openssl command, in a temporary folder: a key and a self-signed
// certificate of the asked kind, exported as openssl pkcs12 does by default (AES) or with -legacy (RC2 and
// 3DES), with or without the key or the certificate.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <stdexcept>
#include <string>

#include "testing/support/CachedKeys.h"

namespace Orv::Middleware::Client::Testing {

class Pkcs12Files {
public:
    Pkcs12Files() {
        if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    }

    // "rsa:2048", "rsa:1024", "rsa:3072" or "ec"; the subject as openssl -subj takes it. An RSA key is the
    // build's test key of that name and size (made once per build tree), an EC key is made here.
    QString MakeKey(const QString& name, const QString& algorithm,
                    const QString& subject = QStringLiteral("/CN=Test User/OU=Sign/O=Org")) {
        QStringList arguments{"req",   "-x509", "-nodes",           "-days", "30", "-subj",
                              subject, "-out",  Path(name + ".pem")};
        if (algorithm == QLatin1String("ec")) {
            arguments << "-newkey"
                      << "ec"
                      << "-pkeyopt"
                      << "ec_paramgen_curve:prime256v1"
                      << "-keyout" << Path(name + ".key");
        } else {
            const unsigned bits = algorithm.mid(algorithm.indexOf(':') + 1).toUInt();
            const QString key =
                QString::fromStdString(Orv::Testing::CachedRsaKeyFile("pkcs12-" + name.toStdString(), bits));
            QFile::remove(Path(name + ".key"));
            if (!QFile::copy(key, Path(name + ".key")))
                throw std::runtime_error("cannot copy the test key " + key.toStdString());
            arguments << "-key" << Path(name + ".key");
        }
        Run(arguments);
        return Path(name + ".pem");
    }

    enum Content { KeyAndCertificate, CertificateOnly, KeyOnly };

    // Exports the key and certificate made by MakeKey(name) to "<file>.p12".
    QString Export(const QString& name, const QString& file, const QString& password,
                   Content content = KeyAndCertificate, bool legacy = false) {
        QStringList arguments{"pkcs12",   "-export",         "-out", Path(file + ".p12"),
                              "-passout", "pass:" + password};
        if (content != KeyOnly) arguments << "-in" << Path(name + ".pem");
        if (content != CertificateOnly) arguments << "-inkey" << Path(name + ".key");
        if (content == CertificateOnly) arguments << "-nokeys";
        if (content == KeyOnly) arguments << "-nocerts";
        if (legacy) arguments << "-legacy";
        Run(arguments);
        return Path(file + ".p12");
    }

    // The DER of the certificate made by MakeKey(name).
    QByteArray CertificateDer(const QString& name) {
        return Run({"x509", "-in", Path(name + ".pem"), "-outform", "DER"});
    }
    // The key made by MakeKey(name) as its text dump (openssl rsa -text).
    QByteArray KeyText(const QString& name) {
        return Run({"pkey", "-in", Path(name + ".key"), "-noout", "-text"});
    }

    QString Path(const QString& file) const { return dir_.filePath(file); }

    QString Write(const QString& file, const QByteArray& content) {
        QFile out(Path(file));
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
            throw std::runtime_error("cannot write " + file.toStdString());
        return Path(file);
    }

    static QByteArray Run(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        process.closeWriteChannel();
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                     " failed: " + process.readAllStandardError().toStdString());
        return process.readAllStandardOutput();
    }

private:
    QTemporaryDir dir_;
};

}  // namespace Orv::Middleware::Client::Testing
