// The start-up version check: the machine identifier kept in the user's settings, the check_version request,
// and the notice shown when the service knows a newer version.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

class QSettings;
class QWidget;

namespace Orv::Middleware::Client {

// The settings value "mid": created once (the text form of a random UUID, "{8-4-4-4-12}") and never changed.
QString ReadOrCreateMachineId(QSettings& settings);

QJsonObject CheckVersionRequest(const QString& installedVersion, const QString& productCode,
                                const QString& platform, const QString& machineId);

struct VersionReply {
    bool updateRequired = false;  // true only for the JSON boolean true
    QString updateUrl;
    QString latestVersion;
};
// The reply's members; none when the reply names no latest version (a body that is not a JSON object, or one
// without a non-empty text latest_version): such a reply says nothing about an update.
std::optional<VersionReply> ParseVersionReply(const QJsonObject& object);

// Only an absolute https URL with a host is ever opened or offered as a link.
bool IsOpenableUpdateUrl(const QString& url);

// Text for a rich-text box: &, <, >, " and ' escaped.
QString EscapeHtml(const QString& text);
// "<a href='url'>url</a>" with the URL escaped; for a URL that may not be opened, only its escaped text.
QString UrlLink(const QString& url, bool openable);

// Shows the notice for a reply whose latest version differs (textually) from the installed one, and opens
// the download address as the notice says: a required update opens it however the warning is closed, an
// available one only through "Open". Texts are translated in the context "CardConfigurator". Nothing is
// shown when the versions are equal.
void ShowVersionNotice(QWidget* parent, const QString& installedVersion, const VersionReply& reply);

}  // namespace Orv::Middleware::Client
