/*
 * Serves scripted HTTPS answers through QTcpServer, one request per connection. An accepted
 * descriptor becomes a QSslSocket whose readyRead handler gathers bytes until a whole request is
 * there, looks up the reply by the last path segment, records the request, answers and closes. No
 * thread is started here, so requests move forward only while the event loop turns, as it does
 * inside WaitForRequests.
 */
#include "client/tests/FakeJsonService.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTest>
#include <stdexcept>

namespace ClientTesting {

QJsonObject RecordedRequest::Json() const { return QJsonDocument::fromJson(body).object(); }

// Port 0 lets the system pick a free port, so several services can run side by side. The key must
// be an EC key in PEM form: another kind leaves key_ null and throws before listening starts.
FakeJsonService::FakeJsonService(const QString& certificateFile, const QString& keyFile) {
    chain_ = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    QFile keyPem(keyFile);
    if (!keyPem.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the service key");
    key_ = QSslKey(keyPem.readAll(), QSsl::Ec, QSsl::Pem);
    if (chain_.isEmpty() || key_.isNull()) throw std::runtime_error("cannot load the service credentials");
    if (!listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
}

QString FakeJsonService::BaseUrl() const {
    return QStringLiteral("https://127.0.0.1:%1/vestrimaCard").arg(serverPort());
}

// A later script for the same end point replaces the earlier one and applies to requests completed
// after it.
void FakeJsonService::Script(const QString& endPoint, ScriptedReply reply) {
    replies_.insert(endPoint, std::move(reply));
}

void FakeJsonService::Script(const QString& endPoint, const QJsonObject& object) {
    Script(endPoint, ScriptedReply{200, QJsonDocument(object).toJson(QJsonDocument::Compact)});
}

// The slash put before the name makes it match a whole segment: "Card" does not find a path ending
// in "/vestrimaCard".
QList<RecordedRequest> FakeJsonService::RequestsTo(const QString& endPoint) const {
    QList<RecordedRequest> result;
    for (const auto& request : requests_)
        if (request.path.endsWith("/" + endPoint.toUtf8())) result.append(request);
    return result;
}

// The count covers the requests since construction, not since this call, so a second wait must ask
// for the running total.
bool FakeJsonService::WaitForRequests(int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return requests_.size() >= count; }, timeoutMs);
}

void FakeJsonService::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificateChain(chain_);
    socket->setPrivateKey(key_);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);  // the client presents no certificate
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
            [this](const QList<QSslError>&) { ++handshakeFailures_; });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::SslHandshakeFailedError || !socket->isEncrypted())
                    ++handshakeFailures_;
            });
    // A request can arrive in pieces, so its bytes must outlast one readyRead; the handler's copy
    // of the pointer keeps them for this connection alone.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const int headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        RecordedRequest request;
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        const int length = request.headers.value("content-length", "0").toInt();
        // The 4 is the length of the blank line's "\r\n\r\n": with headerEnd 100 and a content
        // length of 20, the handler waits for 124 bytes.
        if (buffer->size() < headerEnd + 4 + length) return;
        request.body = buffer->mid(headerEnd + 4, length);
        buffer->clear();

        const QString endPoint = QString::fromUtf8(request.path.mid(request.path.lastIndexOf('/') + 1));
        const ScriptedReply reply = replies_.value(endPoint, ScriptedReply{404, "{}"});
        requests_.append(request);
        QByteArray answer =
            "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n" +
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
        socket->write(answer);
        // The socket sends its pending bytes before it closes, so the answer is not cut off.
        socket->disconnectFromHost();
        emit RequestReceived();
    });
    // Comes last because the handshake needs the certificate and key, and its failures must find
    // the handlers connected.
    socket->startServerEncryption();
}

}  // namespace ClientTesting
