// The personalization worker: a card at status 1 is configured from the picked job card, then (at status 2)
// personalized, each step and each status read after it inside a card scope (the PC/SC transaction with the
// step's channel); the outcome is reported once, after the last scope has ended.
//
// Secure channels around the scripts: a blank applet (status 1) holds no key set yet and enforces no access
// rules, so the configuration script runs without a channel. The script writes the administrator key set
// (0A), which the security environments #13 to #15 name for administering the card; the status read after
// configuring and the personalization run under that administrator channel (type 5, whose keys the
// card-management service holds). The status read after personalizing runs under the device-user channel
// (type 4), as every other read of the window does.
#include "CardConfigurator.h"
#include "JobDocumentH.h"
#include "client/QPersoDialog.h"
#include "terminal/Logger.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Scopes.h"
#include "terminal/perso/ScriptFrame.h"

using namespace Orv::Middleware::Terminal;

namespace {

const char kGeneralAdvice[] =
    QT_TRANSLATE_NOOP("CardConfigurator",
                      "Please try the action again.\nIf the error persist please contact your System "
                      "Administrator.");

constexpr int kNotConfigured = 1;
constexpr int kNotPersonalized = 2;
constexpr int kNotActivated = 3;

// What the user is told of a card whose run failed: the state the card is in and what to do, so that "try
// again" is said only where a new run can succeed.
QString FailureAdvice(ConfigureStop stop, int status, const std::string& reason) {
    if (status == kNotPersonalized)
        return CardConfigurator::tr(
            "The card is configured but not yet personalized. Personalize it again: the new run completes "
            "the "
            "personalization.");
    switch (stop) {
        case ConfigureStop::CardUntouched:
            return CardConfigurator::tr(
                       "The card was not changed: %1 Correct this and personalize the card again.")
                .arg(QString::fromStdString(reason).toHtmlEscaped());
        case ConfigureStop::CardPartlyConfigured:
            return CardConfigurator::tr(
                "The card is partly configured and cannot be used yet. Personalize it again with the same "
                "job "
                "data: the new run replaces what this one wrote and completes the card.");
        case ConfigureStop::CardKeepsEarlierRun:
            break;
    }
    return CardConfigurator::tr(
        "The card holds data of an earlier personalization that stopped part way, and it does not allow them "
        "to "
        "be replaced: personalizing it again cannot complete it. The card has to be initialised anew or "
        "replaced.");
}

}  // namespace

void CardConfigurator::PersonalizeCardWorker(std::shared_ptr<Card> card) {
    const std::shared_ptr<Card> handed = card;
    isLoading = true;
    emit TaskStarting(tr("Personalizing card..."));
    std::unique_lock<std::recursive_mutex> lock(windowMutex);

    bool stepRan = false;
    bool failed = false;
    // Where a failure stopped: in the configuration script (and what it says of the card), or after it.
    bool configured = false;
    ConfigureStop stop = ConfigureStop::CardUntouched;
    std::string reason;
    // The card taken again from its reader after a reconnect; the caller's scope has ended the transaction
    // on the card as it was.
    const auto takeCardAgain = [this, &card] {
        const std::shared_ptr<WinSCard::CardReader> reader = cardContext.GetReader(card->GetReaderName());
        if (!reader) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        card->Reconnect();
        card = reader->GetCard();
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        // The scripts rewrote the card (its serial number among it): what the card object kept from before
        // is read again, as for a newly inserted card.
        card->GetCache().Clear();
    };
    try {
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        if (appletStatus == kNotConfigured) {
            {
                const TransactionScope transaction(card);
                const JobDocument::Job_Card_ContactChipData& chip =
                    RequireChipData(persoDialog->SelectedCard());
                stepRan = true;
                card->Configure(chip);
                configured = true;
            }
            takeCardAgain();
            const TransactionScope transaction(card);
            const SecureChannelScope channel(card, SecureChannelType::ServiceKeys);
            RefreshStatus(card, true);
        }
        if (appletStatus == kNotPersonalized) {
            {
                const TransactionScope transaction(card);
                const SecureChannelScope channel(card, SecureChannelType::ServiceKeys);
                (void)RequireChipData(persoDialog->SelectedCard());
                stepRan = true;
                card->Personalize(0, 0);
            }
            takeCardAgain();
            const TransactionScope transaction(card);
            const SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
            RefreshStatus(card, true);
        }
    } catch (const std::exception& e) {
        // The reason goes to the log (card status words and messages only, never data).
        LogManager::Instance()
            .GetLogger("CardConfigurator")
            ->Write(LogLevel::Error, std::string("Personalization stopped: ") + e.what());
        failed = true;
        if (const auto* failure = dynamic_cast<const TerminalException*>(&e)) {
            if (!configured) stop = ClassifyConfigureFailure(*failure);
            reason = failure->GetMessage();
        }
        if (stepRan && configured) {
            // The script ended; whether its status change reached the card decides which step comes next.
            stop = ConfigureStop::CardPartlyConfigured;
            try {
                const TransactionScope transaction(card);
                appletStatus = card->GetObject<AppletStatus>("", CacheFlags::FromCard)->GetStatus();
            } catch (const std::exception&) {
                // A card that is gone is read again when it comes back.
            }
        }
    }

    const bool personalized = !failed && stepRan && appletStatus == kNotActivated;
    if (personalized) {
        emit TaskFinished(false, QString(), tr("The card has been successfully personalized."));
    } else if (!failed && !stepRan) {
        // Nothing was sent to the card: this card cannot be personalized, which is no success.
        emit TaskFinished(
            true,
            "<p>" + tr("Personalization failed.") + "</p><p>" +
                tr("Only a card that is not configured or not personalized can be personalized.") + "</p>",
            QString());
    } else if (failed && stepRan) {
        emit TaskFinished(true,
                          "<p>" + tr("Personalization failed.") + "</p><p>" +
                              FailureAdvice(stop, appletStatus, reason) + "</p>",
                          QString());
    } else {
        emit TaskFinished(
            true, "<p>" + tr("Personalization failed.") + "</p><p>" + tr(kGeneralAdvice) + "</p>", QString());
    }
    const QString readerName = card ? QString::fromStdString(card->GetReaderName()) : QString();
    lock.unlock();
    isLoading = false;
    // The window takes the card as it is now (taken anew after each step), then loads it.
    if (card != handed) TakeCardBack(handed, card);
    // The card's contents changed: the window shows the card as it is now. After a failure the imported
    // data stay in the window for another attempt.
    if (personalized)
        QMetaObject::invokeMethod(this, "LoadData", Qt::QueuedConnection, Q_ARG(QString, readerName));
}
