// The start-up version check: the machine identifier, check_version, and the notice of a newer version.
#include <QNetworkReply>
#include <QSettings>

#include "CardConfigurator.h"
#include "client/ActivationService.h"
#include "client/VersionCheck.h"

namespace Client = Orv::Middleware::Client;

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
            const Client::VersionReply answer = Client::ParseVersionReply(Client::ReadReplyObject(*reply));
            Client::ReleaseReply(reply);
            reply = nullptr;
            Client::ShowVersionNotice(this, QString::fromStdString(installedVersion), answer);
        }
    } catch (...) {
    }
    Client::ReleaseReply(reply);
}
