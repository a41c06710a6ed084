// PIN and PUK change, PIN unblock, card unlock and card lock.
#include <QtConcurrentRun>

#include "CardConfigurator.h"
#include "client/PinOperations.h"
#include "client/QPinDialog.h"

namespace {

// Runs one mode of the PIN dialog for the current card and, when the holder's change went through, shows the
// card's new state. The dialog has told the holder the outcome; the task itself ends without a message.
void RunPinDialog(CardConfigurator& window, const std::function<int(QPinDialog&)>& exec) {
    try {
        const std::shared_ptr<Orv::Middleware::Terminal::Card> card = window.currentCard;
        if (card) {
            QPinDialog dialog(&window);
            if (exec(dialog) == QDialog::Accepted) {
                try {
                    const auto scope = CardConfigurator::DeviceChannelScope(card);
                    window.RefreshStatus(card, true);
                } catch (...) {
                    // The card view shows what it could read; the scope has given the transaction back.
                }
            }
        }
    } catch (...) {
    }
    emit window.TaskFinished(false, QString(), QString());
}

}  // namespace

void CardConfigurator::ChangePin(QString id) {
    emit TaskStarting(id == "05" ? tr("Changing PUK...") : tr("Changing PIN..."));
    const std::shared_ptr<Orv::Middleware::Terminal::Card> card = currentCard;
    RunPinDialog(*this, [&](QPinDialog& dialog) { return dialog.ExecPinChange(card, id.toStdString()); });
}

void CardConfigurator::UnlockPin(QString id, QString pukId) {
    emit TaskStarting(tr("Unlocking PIN..."));
    const std::shared_ptr<Orv::Middleware::Terminal::Card> card = currentCard;
    RunPinDialog(*this, [&](QPinDialog& dialog) {
        return dialog.ExecPinUnlock(card, id.toStdString(), pukId.toStdString());
    });
}

void CardConfigurator::UnlockCard() {
    emit TaskStarting(tr("Unlocking card..."));
    const std::shared_ptr<Orv::Middleware::Terminal::Card> card = currentCard;
    RunPinDialog(*this, [&](QPinDialog& dialog) { return dialog.ExecCardUnlock(card); });
}

void CardConfigurator::LockCard() {
    const std::shared_ptr<Orv::Middleware::Terminal::Card> card = currentCard;
    if (!ConfirmAbout(card, tr("Confirm Card Locking"), tr("Are you sure you want to lock the card?")))
        return;
    (void)QtConcurrent::run([this, card] { LockCardWorker(card); });
}

void CardConfigurator::LockCardWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card) {
    emit TaskStarting(tr("Locking card..."));
    bool locked = false;
    try {
        if (card) {
            Orv::Middleware::Client::LockCard(card, [this, card] { RefreshStatus(card, true); });
            locked = true;
        }
    } catch (...) {
        // The holder sees the failure below; the card's own text is not shown.
    }
    // One outcome, announced once the card work and its transaction have ended.
    if (locked) {
        emit TaskFinished(false, QString(), tr("The card has been successfully locked."));
    } else {
        emit TaskFinished(
            true,
            "<p>" + tr("Card lock failed.") + "</p><p>" +
                tr("Please try the action again.\nIf the error persist please contact your System "
                   "Administrator.") +
                "</p>",
            QString());
    }
}
