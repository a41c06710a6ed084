// Requests to and replies from the activation and version-check service.
#include "client/ActivationService.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Client {

namespace {

// Chops every slash from the end, so "base//" becomes "base": CreateServiceRequest puts its own
// slash between base and end point.
QString WithoutTrailingSlash(QString url) {
    while (url.endsWith(u'/')) url.chop(1);
    return url;
}

}  // namespace

// The settings are read anew on each call. A default stands in only for an absent key; one present
// but empty yields an empty text.
ServiceSettings ReadServiceSettings() {
    QSettings settings;
    settings.beginGroup(QStringLiteral("ActivationService"));
    ServiceSettings result;
    result.baseUrl = WithoutTrailingSlash(
        settings.value(QStringLiteral("BaseUrl"), QString::fromLatin1(kDefaultServiceBaseUrl)).toString());
    // Unlike the base URL, this one keeps a slash at its end.
    result.tessenPageUrl =
        settings.value(QStringLiteral("TessenPageUrl"), QString::fromLatin1(kDefaultTessenPageUrl))
            .toString();
    // Without a default, an absent key gives an empty text, which CreateServiceRequest takes as no
    // extra certificates.
    result.caCertificates = settings.value(QStringLiteral("CaCertificates")).toString();
    return result;
}

// The end point must come without a leading slash. Both texts are filled in with one arg call, so
// a percent sequence within the base URL is not taken for a placeholder.
QNetworkRequest CreateServiceRequest(const QString& baseUrl, const QString& endPoint) {
    QNetworkRequest request(QUrl(QStringLiteral("%1/%2").arg(baseUrl, endPoint)));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Content-Type", "application/json");

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QString extraCas = ReadServiceSettings().caCertificates;
    if (!extraCas.isEmpty()) {
        // Adding certificates to a configuration turns off Qt's on-demand loading of the system's roots, so
        // the system's are listed with them: read once per process, as Qt reads them for its own default
        // configuration (reading them parses every file of the system's certificate folder).
        static const QList<QSslCertificate> systemCas = QSslConfiguration::systemCaCertificates();
        // The extra certificates add to the system's rather than replace them; a path that yields
        // none leaves just the system's.
        tls.setCaCertificates(systemCas + QSslCertificate::fromPath(extraCas, QSsl::Pem));
    }
    // With VerifyPeer a certificate that fails verification ends the handshake, unless a caller
    // has the reply ignore the error.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    return request;
}

QNetworkReply* PostJson(QNetworkAccessManager& manager, const QNetworkRequest& request,
                        const QJsonObject& object) {
    return manager.post(request, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The manager must outlive its reply, so it is made a child of the owner, which has to live until
// the reply is finished.
QNetworkReply* PostServiceRequest(QObject* owner, const QString& baseUrl, const QString& endPoint,
                                  const QJsonObject& object) {
    auto* manager = new QNetworkAccessManager(owner);
    return PostJson(*manager, CreateServiceRequest(baseUrl, endPoint), object);
}

// Reads the body up, so a second call on the same reply finds nothing. Malformed JSON, or a body
// that is an array, gives an empty object rather than an error.
QJsonObject ReadReplyObject(QNetworkReply& reply) {
    return QJsonDocument::fromJson(reply.readAll()).object();
}

// An absent or differently typed member gives an empty object, so lookups can be chained without
// checks.
QJsonObject Member(const QJsonObject& object, const QString& name) { return object.value(name).toObject(); }

// Just a JSON true counts: the text "true", the number 1 and an absent member are all false.
bool IsTrue(const QJsonObject& object, const QString& name) {
    const QJsonValue value = object.value(name);
    return value.isBool() && value.toBool();
}

// Numbers are not converted: a member holding 42 gives an empty text, as an absent one does.
QString Text(const QJsonObject& object, const QString& name) { return object.value(name).toString(); }

// Deletion waits for the event loop, so a slot handling the reply's own signal may call this.
// Disconnecting stops later signals from reaching their receivers but does not cancel the
// deletion.
void ReleaseReply(QNetworkReply* reply) {
    if (reply == nullptr) return;
    reply->deleteLater();
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
}

// Needs both files: if either is missing it throws, so no partly filled data reaches a request.
ActivationCardData ReadActivationCardData(Terminal::Card& card) {
    using Terminal::CacheFlags;
    const auto flags = CacheFlags::FromCache | CacheFlags::FromCard;
    const auto cardInfo = card.GetObject<Terminal::FileCardInfo>("", flags);
    const auto identity = card.GetObject<Terminal::FileIdentity>("", flags);
    if (!cardInfo || !identity) throw Terminal::TerminalException(-1, "Card data could not be read.");
    return {QString::fromStdString(card.GetTypeName()), QString::fromStdString(cardInfo->GetCardNumber()),
            QString::fromStdString(identity->GetOib()), QString::fromStdString(identity->GetNationality())};
}

QJsonObject CheckCardRequest(const ActivationCardData& data) {
    return {{QStringLiteral("card_type"), data.cardType},
            {QStringLiteral("card_serial"), data.cardSerial},
            {QStringLiteral("pin"), data.pin},
            {QStringLiteral("pin_country"), data.pinCountry}};
}

// Every value but 4 and 5 is reported as not activated, so 3 and a negative number give the same
// text.
QString CardStatusText(int appletStatus) {
    if (appletStatus == 4) return QStringLiteral("activated");
    if (appletStatus == 5) return QStringLiteral("locked");
    return QStringLiteral("notActivated");
}

QJsonObject CardStatusReport(const ActivationCardData& data, int appletStatus, const QString& platform,
                             const QString& version, const QString& machineId) {
    // Starts from the check request's four members, so a change there also changes this report;
    // insert would overwrite a member of the same name.
    QJsonObject report = CheckCardRequest(data);
    report.insert(QStringLiteral("card_status"), CardStatusText(appletStatus));
    report.insert(QStringLiteral("platform"), platform);
    report.insert(QStringLiteral("version"), version);
    report.insert(QStringLiteral("machine_id"), machineId);
    return report;
}

}  // namespace Orv::Middleware::Client
