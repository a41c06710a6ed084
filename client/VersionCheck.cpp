// Machine identifier, check_version request and the update notice.
#include "client/VersionCheck.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonValue>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>
#include <QUuid>

namespace Orv::Middleware::Client {

namespace {

// Builds the version request, reads the reply and tells the user about a different version. A
// reply passes from ParseVersionReply to ShowVersionNotice, which escapes its texts for the
// message box and may open its address in the browser. The address is checked here again just
// before opening, so one that fails the test is silently ignored whichever button was pressed.
void OpenUpdateUrl(const QString& url) {
    if (IsOpenableUpdateUrl(url)) QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

}  // namespace

// The identifier is created on the first call and then read back from the settings, so later calls
// return the same value. sync() writes it out at once instead of waiting for the settings' own
// schedule.
QString ReadOrCreateMachineId(QSettings& settings) {
    const QString key = QStringLiteral("mid");
    if (!settings.contains(key)) {
        settings.setValue(key, QUuid::createUuid().toString());
        settings.sync();
    }
    return settings.value(key).toString();
}

QJsonObject CheckVersionRequest(const QString& installedVersion, const QString& productCode,
                                const QString& platform, const QString& machineId) {
    return {{QStringLiteral("installed_version"), installedVersion},
            {QStringLiteral("product_code"), productCode},
            {QStringLiteral("platform"), platform},
            {QStringLiteral("machine_id"), machineId}};
}

// Without a non-empty latest_version string there is no reply. The other fields are optional: a
// missing address becomes an empty string, and update_required counts only as a JSON boolean, so
// the string "true" or the number 1 means not required.
std::optional<VersionReply> ParseVersionReply(const QJsonObject& object) {
    const QString latestVersion = object.value(QStringLiteral("latest_version")).toString();
    if (latestVersion.isEmpty()) return std::nullopt;
    const QJsonValue required = object.value(QStringLiteral("update_required"));
    return VersionReply{required.isBool() && required.toBool(),
                        object.value(QStringLiteral("update_url")).toString(), latestVersion};
}

// Requires a strictly valid https address with a host; http, file and relative addresses fail.
bool IsOpenableUpdateUrl(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty();
}

QString EscapeHtml(const QString& text) {
    // toHtmlEscaped leaves single quotes alone, but UrlLink puts the address in a single-quoted
    // attribute. The quote is replaced last, or its ampersand would be escaped again.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString UrlLink(const QString& url, bool openable) {
    const QString escaped = EscapeHtml(url);
    // One arg call fills both places and doesn't rescan the inserted text, so a %20 in the address
    // survives.
    return openable ? QStringLiteral("<a href='%1'>%1</a>").arg(escaped) : escaped;
}

void ShowVersionNotice(QWidget* parent, const QString& installedVersion, const VersionReply& reply) {
    // Compares for equality, not order: any differing version string brings up the notice, a lower
    // one too.
    if (installedVersion == reply.latestVersion) return;
    const bool openable = IsOpenableUpdateUrl(reply.updateUrl);
    const QString version = EscapeHtml(reply.latestVersion);
    if (reply.updateRequired) {
        QMessageBox box(
            QMessageBox::Warning,
            QCoreApplication::translate("CardConfigurator", "Update Required") +
                QStringLiteral(" (%1)").arg(reply.latestVersion),
            QStringLiteral("<p>") +
                QCoreApplication::translate("CardConfigurator",
                                            "New critical update available for download") +
                QStringLiteral(" (%1)").arg(version) + QStringLiteral("</p><p>") +
                QCoreApplication::translate("CardConfigurator", "Please install update as soon as possible") +
                QStringLiteral("</p>") + UrlLink(reply.updateUrl, openable),
            QMessageBox::Open, parent);
        box.setTextFormat(Qt::RichText);
        box.exec();
        OpenUpdateUrl(reply.updateUrl);  // however the box was closed
    } else {
        QMessageBox box(
            QMessageBox::Information,
            QCoreApplication::translate("CardConfigurator", "Update Available") +
                QStringLiteral(" (%1)").arg(reply.latestVersion),
            QStringLiteral("<p>") +
                QCoreApplication::translate("CardConfigurator", "New update available for download") +
                QStringLiteral(" (%1)").arg(version) + QStringLiteral("</p>") +
                UrlLink(reply.updateUrl, openable),
            QMessageBox::Open | QMessageBox::Close, parent);
        box.setTextFormat(Qt::RichText);
        if (box.exec() == QMessageBox::Open) OpenUpdateUrl(reply.updateUrl);
    }
}

}  // namespace Orv::Middleware::Client
