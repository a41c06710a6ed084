// Online activation of the card: check_card, start_card, exec_card2 and finish_card against the activation
// service, the two activation dialogs, the initial-PIN decryption and the PIN dialog in activation mode, with
// the offline fallback when the service cannot help. All of it runs on the GUI thread.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "CardConfigurator.h"
#include "client/ActivationService.h"
#include "client/InitialPin.h"
#include "client/PostedWork.h"
#include "client/QActivationCodeDialog.h"
#include "client/QActivationInfoDialog.h"
#include "client/QPinDialog.h"
#include "client/VersionCheck.h"
#include "terminal/FileSystem.h"
#include "terminal/Logger.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Client = Orv::Middleware::Client;
namespace Terminal = Orv::Middleware::Terminal;

namespace {

// The logger is looked up on the first call and the pointer is reused afterwards. A function-local
// static is initialised once, even if two threads arrive together.
Terminal::Logger* Log() {
    static Terminal::Logger* log = Terminal::LogManager::Instance().GetLogger("CardConfigurator");
    return log;
}

// A free function has no tr(), so the translation context is named by hand. The literal is the
// lookup key: changing its text or the context loses the existing translations.
QString DefaultAdvice() {
    return QCoreApplication::translate(
        "CardConfigurator",
        "Please try again.\nIf the error persist please contact your System Administrator.");
}

// Ends the activation task with "<p>what failed</p><p>advice</p>".
void ReportFailure(CardConfigurator* window, const QString& what, const QString& advice = DefaultAdvice()) {
    // The first argument marks the task as failed and the second is the rich text to show. Both
    // parts go into the markup unescaped, so callers must pass text that is valid inside a
    // paragraph.
    emit window->TaskFinished(
        true, QStringLiteral("<p>") + what + QStringLiteral("</p><p>") + advice + QStringLiteral("</p>"),
        QString());
}

// Reads what the requests say about the card inside one transaction with a type-4 channel, which is closed
// on every way out.
Client::ActivationCardData ReadCardInChannel(const std::shared_ptr<Terminal::Card>& card) {
    // The return value is built before the local scope object is destroyed, so the card is read
    // while the channel is still open and the caller gets the data after it has closed.
    const auto scope = CardConfigurator::DeviceChannelScope(card);
    return Client::ReadActivationCardData(*card);
}

}  // namespace

// First step of the online chain: each reply handler posts the next request, so check_card leads
// to start_card, exec_card2 and finally finish_card. The state between the replies lives in
// activationData, which is cleared here so that nothing from an earlier attempt leaks into this
// one.
void CardConfigurator::StartActivationProcess() {
    emit TaskStarting(tr("Activating card..."));
    activationData.Clear();
    try {
        // The window is the parent, so the manager outlives this method and can still deliver the
        // reply.
        auto* manager = new QNetworkAccessManager(this);
        const QNetworkRequest request =
            Client::CreateServiceRequest(serviceBaseUrl, QStringLiteral("check_card"));
        // The card is read completely and its channel closed before the request goes out, so the
        // card is not held while the service answers. An exception here lands in the catch below
        // and nothing is sent.
        const Client::ActivationCardData cardData = ReadCardInChannel(currentCard);
        connect(manager, &QNetworkAccessManager::finished, this, &CardConfigurator::OnCheckCardReply);
        Client::PostJson(*manager, request, Client::CheckCardRequest(cardData));
    } catch (const std::exception& e) {
        Log()->Write(Terminal::LogLevel::Error, std::string("Activation: card check not sent: ") + e.what());
        ReportFailure(this, tr("Unable to check card."));
    }
}

// Three outcomes lead on from here: a registered card goes to start_card, a card the service
// cannot help goes to the offline PIN dialog, and an unreadable answer ends the task without any
// fallback.
void CardConfigurator::OnCheckCardReply(QNetworkReply* reply) {
    // The offline case is only noted inside the try and acted on after it, so trouble in the PIN
    // dialog is not reported as invalid check card data.
    bool offline = false;
    try {
        if (reply->error() != QNetworkReply::NoError) {
            Client::ReleaseReply(reply);
            ReportFailure(
                this, tr("Card check request failed."),
                tr("Fallback to offline activation.\nIf the error persist please contact your System "
                   "Administrator."));
            offline = true;
        } else {
            // The answer is an object of its own, so the reply can be released at once, before a
            // modal dialog keeps this method waiting for the user.
            const QJsonObject answer =
                Client::Member(Client::ReadReplyObject(*reply), QStringLiteral("checkCardResponse"));
            Client::ReleaseReply(reply);
            if (!Client::IsTrue(answer, QStringLiteral("result"))) {
                offline = true;  // not registered for online activation
            } else {
                // The transaction id ties the later requests to this check. The method details are
                // used twice: in the information dialog here and again in the code dialog after
                // start_card.
                activationData.transactionId = Client::Text(answer, QStringLiteral("act_trans"));
                activationData.methodType = Client::Text(answer, QStringLiteral("act_method_type"));
                activationData.methodDetails = Client::Text(answer, QStringLiteral("act_method_details"));
                QActivationInfoDialog dialog(this);
                if (dialog.ExecMethodInfo(activationData.methodType, activationData.methodDetails) ==
                    QDialog::Accepted) {
                    Client::PostServiceRequest(
                        this, serviceBaseUrl, QStringLiteral("start_card"),
                        QJsonObject{{QStringLiteral("act_trans"), activationData.transactionId},
                                    {QStringLiteral("lang"), languageCode}},
                        &CardConfigurator::OnStartCardReply);
                } else {
                    // Declining is not an error: the transaction is forgotten and the task ends
                    // without a message.
                    activationData.Clear();
                    emit TaskFinished(false, QString(), QString());
                }
            }
        }
    } catch (const std::exception&) {
        Client::ReleaseReply(reply);
        activationData.Clear();
        ReportFailure(this, tr("Invalid check card data received."));
        return;
    }
    // StartActivationProcess has already announced the task, hence false. ActivateCard emits
    // TaskFinished itself, so after a failed request the fallback message is followed by a second
    // finish when the PIN dialog is done.
    if (offline) ActivateCard(false, std::string());
}

// Handles the answer to start_card. Every early exit clears activationData and emits TaskFinished,
// because without a running transaction the user has to begin again at check_card.
void CardConfigurator::OnStartCardReply(QNetworkReply* reply) {
    try {
        if (reply->error() != QNetworkReply::NoError) {
            Client::ReleaseReply(reply);
            activationData.Clear();
            ReportFailure(this, tr("Card activation start request failed."));
            return;
        }
        const QJsonObject answer =
            Client::Member(Client::ReadReplyObject(*reply), QStringLiteral("startCardResponse"));
        Client::ReleaseReply(reply);
        if (!Client::IsTrue(answer, QStringLiteral("result"))) {
            activationData.Clear();
            ReportFailure(this, tr("Unable to send activation code."));
            return;
        }
        // The day comes before the month and hours count from 0 to 23. A text in another form does
        // not throw: it gives an invalid QDateTime, which is passed to the code dialog as it is.
        activationData.timestamp = QDateTime::fromString(Client::Text(answer, QStringLiteral("act_expire")),
                                                         QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        QActivationCodeDialog dialog(this);
        // Accepting the dialog with an empty code counts as cancelling, so no request is spent on
        // it.
        if (dialog.ExecCodeEntry(activationData.methodDetails, activationData.timestamp) !=
                QDialog::Accepted ||
            dialog.Code().isEmpty()) {
            activationData.Clear();
            emit TaskFinished(false, QString(), QString());
            return;
        }
        // The service gets a digest of the code, while the code itself stays in activationData:
        // OnExecCardReply needs it to decrypt the initial PIN.
        activationData.code = dialog.Code();
        Client::PostServiceRequest(
            this, serviceBaseUrl, QStringLiteral("exec_card2"),
            QJsonObject{{QStringLiteral("act_trans"), activationData.transactionId},
                        {QStringLiteral("value"), Client::ActivationCodeDigest(activationData.code)}},
            &CardConfigurator::OnExecCardReply);
    } catch (const std::exception&) {
        Client::ReleaseReply(reply);
        activationData.Clear();
        ReportFailure(this, tr("Invalid start card activation data received."));
    }
}

// Checks the service's verdict on the code and turns its encrypted value into the initial PIN.
// ActivateCard is called after the try because it catches its own errors and emits its own
// TaskFinished; inside it, one failure could be reported twice.
void CardConfigurator::OnExecCardReply(QNetworkReply* reply) {
    // Declared outside the try so that the catch can wipe it as well as the normal path.
    std::string initialPin;
    try {
        if (reply->error() != QNetworkReply::NoError) {
            Client::ReleaseReply(reply);
            activationData.Clear();
            ReportFailure(this, tr("Card validation request failed."));
            return;
        }
        const QJsonObject answer =
            Client::Member(Client::ReadReplyObject(*reply), QStringLiteral("execCardResponse"));
        Client::ReleaseReply(reply);
        if (!Client::IsTrue(answer, QStringLiteral("result"))) {
            activationData.Clear();
            ReportFailure(this, tr("Invalid activation code."));
            return;
        }
        const std::string encryptedValue =
            Client::Text(answer, QStringLiteral("encryptedValue")).toStdString();
        // The card is read afresh instead of keeping the check_card data, since its pin and serial
        // take part in the decryption together with the code typed by the user and the value from
        // the service.
        const Client::ActivationCardData card = ReadCardInChannel(currentCard);
        std::string code = activationData.code.toUtf8().toStdString();
        initialPin = Client::DecryptInitialPin(card.pin.toStdString(), card.cardSerial.toStdString(), code,
                                               encryptedValue);
        Terminal::WipeText(code);
    } catch (const std::exception& e) {
        Terminal::WipeText(initialPin);
        Log()->Write(Terminal::LogLevel::Error,
                     std::string("Activation: card validation failed: ") + e.what());
        activationData.Clear();
        ReportFailure(this, tr("Unable to validate card."));
        return;
    }
    // The transaction stays in activationData: finish_card needs it.
    ActivateCard(false, initialPin);
    // ActivateCard takes the PIN by value and wipes its own copy, so this one has to be wiped
    // separately.
    Terminal::WipeText(initialPin);
}

// Runs the PIN dialog and the steps after it, for the online path with the decrypted PIN and for
// the offline path without one. Pass true for standalone when no caller has emitted TaskStarting
// yet. TaskFinished is emitted at the end either way.
void CardConfigurator::ActivateCard(bool standalone, std::string initialPin) {
    if (standalone) emit TaskStarting(tr("Activating card..."));
    QString errorMessage;
    bool accepted = false;
    try {
        if (!currentCard) throw Terminal::TerminalException(-13, "Card is not present.");
        int result = 0;
        {
            // The inner block destroys the dialog before the card is read again and before another
            // message box opens. Only the result code is carried out of it.
            QPinDialog dialog(this);
            result = dialog.ExecCardActivation(currentCard, hasAuthPin, hasSignPin, hasPuk, initialPin);
        }
        // Wiped here so that the PIN is gone before the message boxes below wait for the user. The
        // wipe at the end covers the path where an exception skips this one.
        Terminal::WipeText(initialPin);
        if (result == QDialog::Accepted) {
            // From here on the card has its new PINs. The catch uses this flag to tell a failure
            // worth showing from one before acceptance, which is only logged.
            accepted = true;
            {
                // The status is refreshed inside its own channel scope, which ends before the
                // finish_card request and the message boxes. The refresh has to come first, as the
                // check below relies on appletStatus.
                const auto scope = DeviceChannelScope(currentCard);
                RefreshStatus(currentCard, true);
            }

            if (appletStatus == 4) SendFinishCardRequest(true);

            if (currentCard->GetTypeName() == "OrvEidCard") {
                QMessageBox box(
                    QMessageBox::Information, tr("Information"),
                    QStringLiteral("<p>") + tr("The card has been successfully activated!") +
                        QStringLiteral("</p><p>") +
                        tr("Please activate <b>Tessen</b> service. In case of issues with activation "
                           "please try reinserting the card into reader.") +
                        QStringLiteral("</p>") + Client::UrlLink(tessenPageUrl, true),
                    QMessageBox::Open | QMessageBox::Cancel, this);
                box.setTextFormat(Qt::RichText);
                // The web page opens only on the Open button; Cancel or closing the box leaves the
                // activation just as complete.
                if (box.exec() == QMessageBox::Open) QDesktopServices::openUrl(QUrl(tessenPageUrl));
            } else {
                QMessageBox box(
                    QMessageBox::Information, tr("Information"),
                    QStringLiteral("<p>") +
                        tr("The card has been successfully activated! Please reinsert the card into "
                           "reader.") +
                        QStringLiteral("</p>"),
                    QMessageBox::Ok, this);
                box.exec();
            }
        }
    } catch (const std::exception& e) {
        Log()->Write(Terminal::LogLevel::Warning, std::string("Activation ended early: ") + e.what());
        // Once the card has taken the new PINs, a failure of the steps after it is the user's to know.
        // The sentence is the PIN dialog's own activation failure (translated there).
        if (accepted)
            errorMessage = QStringLiteral("<p>") + QPinDialog::tr("Card activation failed.") +
                           QStringLiteral("</p><p>") +
                           tr("Please try the action again.\nIf the error persist please contact your System "
                              "Administrator.") +
                           QStringLiteral("</p>");
    }
    Terminal::WipeText(initialPin);
    // An empty message means no failure. Success, a cancelled dialog and an error before
    // acceptance therefore all finish with false.
    emit TaskFinished(!errorMessage.isEmpty(), errorMessage, QString());
}

// With true it closes the online transaction by its id. With false it reports the current card's
// data and status instead, and does nothing if there is no card.
void CardConfigurator::SendFinishCardRequest(bool transaction) {
    if (!transaction) {
        if (currentCard) {
            // The lock covers reading the card. The request itself is left to posted work, which
            // ReportCardStatus only schedules here.
            std::lock_guard<std::recursive_mutex> lock(windowMutex);
            ReportCardStatus(currentCard);
        }
        return;
    }
    if (finishCardRequestHandler) {  // the window's seam: whoever set it takes the request
        finishCardRequestHandler(true);
        return;
    }
    // Nothing is read back, and a failure is not the holder's concern.
    try {
        Client::PostServiceRequest(this, serviceBaseUrl, QStringLiteral("finish_card"),
                                   QJsonObject{{QStringLiteral("act_trans"), activationData.transactionId}});
        activationData.Clear();
    } catch (const std::exception& e) {
        Log()->Write(Terminal::LogLevel::Warning, std::string("Card status report not sent: ") + e.what());
    }
}

// Works in two steps: the card is read now, in the caller's context, and the sending is posted to
// the window.
void CardConfigurator::ReportCardStatus(const std::shared_ptr<Terminal::Card>& card) {
    if (finishCardRequestHandler) {
        PostedWork::Post(this, [this] { finishCardRequestHandler(false); });
        return;
    }
    // Nothing is read back, and a failure is not the holder's concern.
    const auto notSent = [](const std::exception& e) {
        Log()->Write(Terminal::LogLevel::Warning, std::string("Card status report not sent: ") + e.what());
    };
    try {
        const Client::ActivationCardData cardData = Client::ReadActivationCardData(*card);
        // The card data is copied into the work, so the card is not touched again. The status,
        // platform name and machine id are read from the window when the work runs and may be
        // newer than the card data.
        PostedWork::Post(this, [this, cardData, notSent] {
            try {
                const QString version = QString::fromStdString(
                    Terminal::GetFileVersion(Terminal::GetModuleDirectory() + "Client"));
                Client::PostServiceRequest(
                    this, serviceBaseUrl, QStringLiteral("finish_card"),
                    Client::CardStatusReport(cardData, appletStatus, platformName, version, machineId));
            } catch (const std::exception& e) {
                notSent(e);
            }
        });
    } catch (const std::exception& e) {
        notSent(e);
    }
}
