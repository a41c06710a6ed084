// An HTTPS/JSON service on 127.0.0.1 for tests: it answers each end point with a scripted reply and records
// every request it received (method, path, headers, body). It runs in the test's own event loop.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

namespace ClientTesting {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;

    QJsonObject Json() const;
};

struct ScriptedReply {
    int status = 200;
    QByteArray body;
};

class FakeJsonService : public QTcpServer {
    Q_OBJECT

public:
    // The certificate (PEM, may hold the chain) and key the service presents.
    FakeJsonService(const QString& certificateFile, const QString& keyFile);

    // "https://127.0.0.1:<port>/vestrimaCard"
    QString BaseUrl() const;

    // The reply to the end point (the last path segment); unscripted end points answer 404.
    void Script(const QString& endPoint, ScriptedReply reply);
    void Script(const QString& endPoint, const QJsonObject& object);

    const QList<RecordedRequest>& Requests() const { return requests_; }
    // The requests to one end point, in order.
    QList<RecordedRequest> RequestsTo(const QString& endPoint) const;
    // Waits (bounded) until this many requests have arrived.
    bool WaitForRequests(int count, int timeoutMs = 10000);
    int HandshakeFailures() const { return handshakeFailures_; }

signals:
    void RequestReceived();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<QSslCertificate> chain_;
    QSslKey key_;
    QMap<QString, ScriptedReply> replies_;
    QList<RecordedRequest> requests_;
    int handshakeFailures_ = 0;
};

}  // namespace ClientTesting
