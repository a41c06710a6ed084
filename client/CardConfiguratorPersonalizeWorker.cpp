// The personalization worker: a card at status 1 is configured from the picked job card, then (at status 2)
// personalized, each step and each status read after it inside a card scope (the PC/SC transaction with the
// step's channel); the outcome is reported once, after the last scope has ended.
//
// A run that does not end at status 3 reads the card's status back, since a failure may come after a step
// has done its work: a card at status 3 is reported personalized and loaded; any other is shown with its
// status and the Card-menu entries it allows, and the advice never sends the user to a run the worker would
// refuse.
//
// Secure channels around the scripts: a blank applet (status 1) holds no key set yet and enforces no access
// rules, so the configuration script runs without a channel. The script writes the administrator key set
// (0A), which the security environments #13 to #15 name for administering the card; the status read after
// configuring and the personalization run under that administrator channel (type 5, whose keys the
// card-management service holds). The status read after personalizing runs under the device-user channel
// (type 4), as every other read of the window does.
#include <optional>

#include "CardConfigurator.h"
#include "JobDocumentH.h"
#include "ViewUpdates.h"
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

// What the user is told of a card whose run stopped, by the status read from the card afterwards: the state
// the card is in and what to do, so that "personalize it again" is said only where the Card menu offers it
// and a new run can succeed.
QString FailureAdvice(ConfigureStop stop, int status, const std::string& reason) {
    if (status == kNotPersonalized)
        return CardConfigurator::tr(
            "The card is configured but not yet personalized. Personalize it again: the new run completes "
            "the "
            "personalization.");
    if (status != kNotConfigured)
        return CardConfigurator::tr(
            "Only a card that is not configured or not personalized can be personalized.");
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

// Whether the advice for a card at this status sends the user to "Personalize Card" again.
bool AdvisesPersonalizing(ConfigureStop stop, int status) {
    return status == kNotPersonalized ||
           (status == kNotConfigured && stop != ConfigureStop::CardKeepsEarlierRun);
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
    }
    // The script ended; whether its status change reached the card decides which step comes next.
    if (configured) stop = ConfigureStop::CardPartlyConfigured;

    // A run that did not end at status 3 as planned: what the card is now is read from the card itself, since
    // the failure may have come after a step had done its work (after the status change that personalizes
    // the card, say). Nothing the card object kept from before the scripts counts any more.
    const bool completed = !failed && stepRan && appletStatus == kNotActivated;
    std::optional<int> statusAfterRun;
    if (stepRan && !completed) {
        try {
            card->GetCache().Clear();
            const TransactionScope transaction(card);
            statusAfterRun = card->GetObject<AppletStatus>("", CacheFlags::FromCard)->GetStatus();
            appletStatus = *statusAfterRun;
        } catch (const std::exception&) {
            // A card that is gone or does not answer: its state is unknown until it is read again.
        }
    }

    const bool personalized = completed || (statusAfterRun && *statusAfterRun == kNotActivated);
    if (stepRan && !completed) {
        // The view and the Card menu show the card as it is now, before the outcome is reported; a card
        // whose state is unknown is offered nothing.
        for (QAction* action : ui.menuCard->actions()) ViewUpdates::SetBool(action, "setEnabled", false);
        if (statusAfterRun) {
            try {
                ShowAppletStatus(card);
            } catch (const std::exception&) {
                // A status outside the known ones shows nothing.
            }
            if (AdvisesPersonalizing(stop, *statusAfterRun))
                ViewUpdates::SetBool(ui.actionPersonalizeCard, "setEnabled", true);
        }
    }

    const QString failedHeading = "<p>" + tr("Personalization failed.") + "</p><p>";
    if (personalized) {
        emit TaskFinished(false, QString(), tr("The card has been successfully personalized."));
    } else if (!failed && !stepRan) {
        // Nothing was sent to the card: this card cannot be personalized, which is no success.
        emit TaskFinished(
            true,
            failedHeading +
                tr("Only a card that is not configured or not personalized can be personalized.") + "</p>",
            QString());
    } else if (stepRan && !statusAfterRun) {
        emit TaskFinished(true,
                          failedHeading +
                              tr("The card could not be read after the failure, so it is not known whether "
                                 "it has been personalized. Remove the card and insert it again: the window "
                                 "then shows its status and the actions it allows.") +
                              "</p>",
                          QString());
    } else if (stepRan) {
        emit TaskFinished(true, failedHeading + FailureAdvice(stop, *statusAfterRun, reason) + "</p>",
                          QString());
    } else {
        emit TaskFinished(true, failedHeading + tr(kGeneralAdvice) + "</p>", QString());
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
