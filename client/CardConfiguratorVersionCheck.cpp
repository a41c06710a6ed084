// The start-up version check: the machine identifier, check_version, and the notice of a newer version.
#include <QNetworkReply>
#include <QSettings>

#include "CardConfigurator.h"
#include "client/ActivationService.h"
#include "client/VersionCheck.h"
#include "terminal/Logger.h"

namespace Client = Orv::Middleware::Client;
namespace Terminal = Orv::Middleware::Terminal;

// Loads the identifier from the application's settings, or creates it there, and keeps it in
// machineId. SendCheckVersionRequest sends that member as it stands, so this must have run before
// it.
void CardConfigurator::GetMachineId() {
    QSettings settings;
    machineId = Client::ReadOrCreateMachineId(settings);
}

void CardConfigurator::SendCheckVersionRequest() {
    Client::PostServiceRequest(this, serviceBaseUrl, QStringLiteral("check_version"),
                               Client::CheckVersionRequest(QString::fromStdString(installedVersion),
                                                           productCode, platformName, machineId),
                               &CardConfigurator::CheckVersionReply);
}

void CardConfigurator::CheckVersionReply(QNetworkReply* reply) {
    // Silent on every failure: the check is a courtesy, never in the holder's way.
    try {
        if (reply->error() == QNetworkReply::NoError) {
            const std::optional<Client::VersionReply> answer =
                Client::ParseVersionReply(Client::ReadReplyObject(*reply));
            // The reply is released before the notice is shown, and the pointer is cleared so that
            // the release at the end does not act on the same reply twice.
            Client::ReleaseReply(reply);
            reply = nullptr;
            // An empty answer means the reply was read but gave no version to compare: that goes
            // to the log, while network errors and exceptions leave no trace here.
            if (answer) {
                Client::ShowVersionNotice(this, QString::fromStdString(installedVersion), *answer);
            } else {
                static Terminal::Logger* log = Terminal::LogManager::Instance().GetLogger("CardConfigurator");
                log->Write(Terminal::LogLevel::Warning,
                           "Version check: the service's reply names no latest version; no update is shown.");
            }
        }
    } catch (...) {
    }
    // Still holds the reply when the request failed or when parsing threw before the release
    // above.
    Client::ReleaseReply(reply);
}
