// Certificates made for one test run (P-256 keys, made in the process): a test CA with a server certificate
// for 127.0.0.1/localhost, and a second, unrelated CA with its own server certificate.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace ClientTesting {

// Runs openssl with the arguments (and stdin), fails the test run on error; returns stdout.
QByteArray RunOpenSsl(const QStringList& arguments, const QByteArray& input = {});

class TestPki {
public:
    TestPki();

    QString Folder() const { return dir_.path(); }
    QString CaFile() const { return dir_.filePath("ca.pem"); }
    QString ServerCertificate() const { return dir_.filePath("server.pem"); }
    QString ServerKey() const { return dir_.filePath("server.key"); }
    QString OtherServerCertificate() const { return dir_.filePath("other-server.pem"); }
    QString OtherServerKey() const { return dir_.filePath("other-server.key"); }

private:
    void MakeCa(const QString& name, const QString& commonName);
    void MakeServer(const QString& name, const QString& ca);

    QTemporaryDir dir_;
};

// One per test program.
const TestPki& Pki();

}  // namespace ClientTesting
