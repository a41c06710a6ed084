#include "client/tests/TestPki.h"

#include <QFile>
#include <QProcess>
#include <stdexcept>

namespace ClientTesting {

QByteArray RunOpenSsl(const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(30000)) throw std::runtime_error("openssl did not start");
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

TestPki::TestPki() {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    MakeCa(QStringLiteral("ca"), QStringLiteral("/CN=Activation Test CA"));
    MakeServer(QStringLiteral("server"), QStringLiteral("ca"));
    MakeCa(QStringLiteral("other-ca"), QStringLiteral("/CN=Unrelated Test CA"));
    MakeServer(QStringLiteral("other-server"), QStringLiteral("other-ca"));
}

void TestPki::MakeCa(const QString& name, const QString& subject) {
    RunOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", dir_.filePath(name + ".key"), "-out", dir_.filePath(name + ".pem"), "-days", "2",
                "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

void TestPki::MakeServer(const QString& name, const QString& ca) {
    const QString csr = dir_.filePath(name + ".csr");
    RunOpenSsl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", dir_.filePath(name + ".key"), "-out", csr, "-subj", "/CN=127.0.0.1"});
    const QString extensions = dir_.filePath(name + ".ext");
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write extensions");
    ext.write(
        "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
        "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
    ext.close();
    RunOpenSsl({"x509", "-req", "-in", csr, "-CA", dir_.filePath(ca + ".pem"), "-CAkey",
                dir_.filePath(ca + ".key"), "-CAcreateserial", "-out", dir_.filePath(name + ".pem"), "-days",
                "2", "-extfile", extensions});
}

const TestPki& Pki() {
    static const TestPki pki;
    return pki;
}

}  // namespace ClientTesting
