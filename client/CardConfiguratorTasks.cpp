// The window's task protocol, message boxes, tool bar, close guard, language switch, About box and the
// window's secure channel with the scope that closes it.
#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

#include "CardConfigurator.h"
#include "QBusyIndicator.h"
#include "QInfoBox.h"
#include "client/CardToolbarOverflow.h"
#include "client/PostedWork.h"
#include "terminal/FileSystem.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"

using namespace Orv::Middleware::Terminal;

namespace {

// Taken before main runs and kept for the life of the process.
Logger* const windowLog = LogManager::Instance().GetLogger("CardConfigurator");

}  // namespace

bool CardConfigurator::IsBusy() const { return busyIndicator != nullptr && busyIndicator->isBusy(); }

void CardConfigurator::OnTaskStarting(QString message) {
    setEnabled(false);
    busyIndicator->setBusyText(message);
    if (!busyIndicator->Spinner()->isAnimated()) busyIndicator->setIsBusy(true);
    windowLog->Write(LogLevel::Informational, "Task starting: " + message.toStdString());
}

void CardConfigurator::OnTaskFinished(bool hasError, QString errorMessage, QString additionalInfo) {
    if (hasError)
        windowLog->Write(LogLevel::Error, "Task finished with error: " + errorMessage.toStdString());
    else
        windowLog->Write(LogLevel::Informational, "Task finished. " + additionalInfo.toStdString());
    isLoading = false;

    if (hasError)
        QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
    else if (!additionalInfo.isEmpty())
        QMessageBox::information(this, tr("Information"), additionalInfo, QMessageBox::Ok);

    setEnabled(true);
    busyIndicator->setBusyText(QString());
    if (busyIndicator->Spinner()->isAnimated()) busyIndicator->setIsBusy(false);
    for (QAction* action : ui.menuCard->actions()) SetBold(action, action->isEnabled());
}

void CardConfigurator::SetBusy(bool isBusy, QString busyMessage) {
    setEnabled(!isBusy);
    busyIndicator->setBusyText(busyMessage);
    busyIndicator->setIsBusy(isBusy);
}

void CardConfigurator::SetInfo(bool isInfo, QString infoMessage) {
    infoBox->setVisible(isInfo);
    infoBox->setText(infoMessage);
    ui.frameMain->setVisible(!isInfo);
}

void CardConfigurator::ShowError(QString errorMessage) {
    QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
}

void CardConfigurator::ShowInformation(QString message) {
    QMessageBox::information(this, tr("Information"), message, QMessageBox::Ok);
}

bool CardConfigurator::Confirm(QString title, QString content) {
    const std::shared_ptr<Card> card = currentCard;
    return ConfirmAbout(card, std::move(title), std::move(content));
}

bool CardConfigurator::ConfirmAbout(const std::shared_ptr<Card>& card, QString title, QString content) {
    // A window of its own (the language the window is switching to does not reach it and undo the texts
    // below); the card events close it through openQuestions when its card goes.
    QMessageBox box(QMessageBox::Question, title, content, QMessageBox::Yes | QMessageBox::No, nullptr);
    box.button(QMessageBox::Yes)->setText(tr("Yes"));
    box.button(QMessageBox::No)->setText(tr("No"));
    openQuestions.push_back({&box, card});
    box.exec();
    openQuestions.erase(std::remove_if(openQuestions.begin(), openQuestions.end(),
                                       [&box](const OpenQuestion& q) { return q.box == &box; }),
                        openQuestions.end());
    if (box.clickedButton() != box.button(QMessageBox::Yes)) return false;
    // The answer counts for the card asked about only: not when the window has taken another card meanwhile,
    // nor when that card left its reader before the window heard of it (another card may be in it now).
    if (currentCard != card) return false;
    if (card) {
        try {
            if (!card->IsCardPresent()) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void CardConfigurator::CloseQuestionsOfCardsGone() {
    // Collected before any is closed, so that the list is walked as it stood.
    std::vector<QPointer<QMessageBox>> gone;
    for (const OpenQuestion& question : openQuestions)
        if (question.box && question.card != currentCard) gone.push_back(question.box);
    for (const QPointer<QMessageBox>& box : gone)
        if (box) box->reject();
}

void CardConfigurator::SetBold(QAction* action, bool isBold) {
    QFont font = action->font();
    font.setBold(isBold);
    action->setFont(font);
}

void CardConfigurator::PopulateToolbar() {
    QLayout* layout = ui.frameCardToolbar->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (QAction* action : ui.menuCard->actions()) {
        if (action->isSeparator() || !action->isVisible()) continue;
        SetBold(action, false);
        auto* button = new QToolButton(this);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setDefaultAction(action);
        layout->addWidget(button);
    }
    // Buttons beyond the window's width fold into a menu button at the bar's end.
    CardToolbarOverflow::Install(ui.frameCardToolbar);
}

void CardConfigurator::closeEvent(QCloseEvent* event) {
    if (IsBusy())
        event->ignore();
    else
        event->accept();
}

void CardConfigurator::SetLanguage(QString language) {
    QString fileName = QStringLiteral("cardconfigurator_en.qm");
    QAction* action = ui.actionEnglish;
    QString code = QStringLiteral("en");
    if (language == QLatin1String("hr")) {
        fileName = QStringLiteral("cardconfigurator_hr.qm");
        action = ui.actionCroatian;
        code = QStringLiteral("hr");
    }
    languageCode = code;
    QLocale::setDefault(QLocale(language));

    if (translator != nullptr) {
        QApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    auto* newTranslator = new QTranslator(this);
    (void)newTranslator->load(QStringLiteral(":CardConfigurator/") + fileName, QString(), QString(),
                              QString());
    QApplication::installTranslator(newTranslator);
    translator = newTranslator;
    action->setChecked(true);

    isLoading = true;
    ui.retranslateUi(this);
    if (currentCard)
        LoadData(QString::fromStdString(currentCard->GetReaderName()));
    else
        SelectReader();
    isLoading = false;
}

void CardConfigurator::GetAppInfo() {
    std::string version;
    try {
        version = GetFileVersion(GetModuleDirectory() + "Client");
    } catch (const std::exception&) {
        version.clear();
    }
    const QString text =
        QObject::tr("Vestrima Middleware tool for smart card management. \nVersion ") +
        QString::fromStdString(version) + QStringLiteral("\n") +
        QObject::tr("Copyright (C) %1 Vestrima. All rights reserved.").arg(QDate::currentDate().year());
    QMetaObject::invokeMethod(this, "ShowInformation", Qt::AutoConnection, Q_ARG(QString, text));
}

void CardConfigurator::TakeCardBack(std::shared_ptr<Card> handed, std::shared_ptr<Card> taken) {
    PostedWork::Post(this, [this, handed = std::move(handed), taken = std::move(taken)] {
        // A card removed or replaced meanwhile is the window's news, not the worker's.
        if (currentCard == handed) currentCard = taken;
    });
}

void CardConfigurator::OpenSecureChannel(std::shared_ptr<Card> card) {
    bool transactionBegun = false;
    OpenSecureChannel(card, transactionBegun);
}

void CardConfigurator::OpenSecureChannel(const std::shared_ptr<Card>& card, bool& transactionBegun) {
    if (!card) return;
    card->BeginTransaction();
    transactionBegun = true;
    try {
        card->SetSecureChannel(SecureChannelType::BuiltInKeys);
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::CardHasBeenRemoved)) throw;
        throw TerminalException(TerminalError::InternalError,
                                tr("Unable to open secure channel.").toStdString(), "");
    }
}

void CardConfigurator::CloseSecureChannel(std::shared_ptr<Card> card) {
    if (!card) return;
    card->SetSecureChannel(SecureChannelType::None);
    card->EndTransaction();
}

namespace {

// CloseSecureChannel's steps on a way out that may already be failing: the transaction ends even when
// dropping the channel fails, and nothing raised here hides the first failure.
void CloseQuietly(const std::shared_ptr<Card>& card) noexcept {
    try {
        card->SetSecureChannel(SecureChannelType::None);
    } catch (...) {
    }
    try {
        card->EndTransaction();
    } catch (...) {
    }
}

}  // namespace

CardConfigurator::DeviceChannelScope::DeviceChannelScope(std::shared_ptr<Card> card)
    : card_(std::move(card)) {
    if (!card_) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
    bool transactionBegun = false;
    try {
        OpenSecureChannel(card_, transactionBegun);
    } catch (...) {
        if (transactionBegun) CloseQuietly(card_);
        throw;
    }
}

CardConfigurator::DeviceChannelScope::~DeviceChannelScope() { CloseQuietly(card_); }
