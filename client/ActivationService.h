// The activation and version-check service: an HTTPS/JSON web service under one base URL. Every request is a
// POST of one JSON object whose members are all strings, with "Accept" and "Content-Type" set to
// "application/json", over TLS with the default verification of the certificate chain and host name. Replies
// are read whole as JSON; a body that is not JSON reads as an empty object.
#pragma once

#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Client {

// Where the service lives, read from the program's settings (group "ActivationService"):
// BaseUrl (without a trailing "/"), TessenPageUrl and CaCertificates (a PEM file of further CA certificates
// trusted for the service in addition to the system's; empty for none).
struct ServiceSettings {
    QString baseUrl;
    QString tessenPageUrl;
    QString caCertificates;
};
inline constexpr const char* kDefaultServiceBaseUrl = "https://activation.vestrima.example/vestrimaCard";
inline constexpr const char* kDefaultTessenPageUrl = "https://tessen.vestrima.example/";
ServiceSettings ReadServiceSettings();

// URL "<baseUrl>/<endPoint>", the two JSON headers and the TLS configuration (system CAs plus the configured
// ones; peer verification stays on).
QNetworkRequest CreateServiceRequest(const QString& baseUrl, const QString& endPoint);

// Posts the object as a compact JSON document.
QNetworkReply* PostJson(QNetworkAccessManager& manager, const QNetworkRequest& request,
                        const QJsonObject& object);

// Builds a request the way every request of the service is built: a new manager owned by owner (it lives as
// long as owner), its finished signal connected to the handler (none for a request whose reply is not read),
// then the POST.
template <typename Receiver, typename Handler>
QNetworkReply* PostServiceRequest(Receiver* owner, const QString& baseUrl, const QString& endPoint,
                                  const QJsonObject& object, Handler handler);
QNetworkReply* PostServiceRequest(QObject* owner, const QString& baseUrl, const QString& endPoint,
                                  const QJsonObject& object);

// The whole body as a JSON object; empty when it is not a JSON object.
QJsonObject ReadReplyObject(QNetworkReply& reply);
// A member that is itself an object; empty when missing or of another type.
QJsonObject Member(const QJsonObject& object, const QString& name);
// True only for the JSON boolean true.
bool IsTrue(const QJsonObject& object, const QString& name);
// A text member; empty when missing or not a string.
QString Text(const QJsonObject& object, const QString& name);
// Schedules the reply for deletion and drops all of its signal connections.
void ReleaseReply(QNetworkReply* reply);

// What the check_card request and the card-status report say about the card and its holder.
struct ActivationCardData {
    QString cardType;    // the card class name
    QString cardSerial;  // CardNumber of EF.CardInfo
    QString pin;         // Oib of EF.Identity (the holder's personal identification number)
    QString pinCountry;  // Nationality of EF.Identity
};
// Reads EF.CardInfo and EF.Identity (cache first, then the card). A missing object raises TerminalException.
ActivationCardData ReadActivationCardData(Terminal::Card& card);

QJsonObject CheckCardRequest(const ActivationCardData& data);
// "activated" for status 4, "locked" for 5, "notActivated" otherwise.
QString CardStatusText(int appletStatus);
QJsonObject CardStatusReport(const ActivationCardData& data, int appletStatus, const QString& platform,
                             const QString& version, const QString& machineId);

}  // namespace Orv::Middleware::Client

#include <QNetworkAccessManager>

template <typename Receiver, typename Handler>
QNetworkReply* Orv::Middleware::Client::PostServiceRequest(Receiver* owner, const QString& baseUrl,
                                                           const QString& endPoint, const QJsonObject& object,
                                                           Handler handler) {
    auto* manager = new QNetworkAccessManager(owner);
    const QNetworkRequest request = CreateServiceRequest(baseUrl, endPoint);
    QObject::connect(manager, &QNetworkAccessManager::finished, owner, handler);
    return PostJson(*manager, request, object);
}
