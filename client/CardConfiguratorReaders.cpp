// Reader and card events: the Reader menu, the selected reader and the current card. The refresh thread only
// posts; everything else runs on the GUI thread under the window lock.
#include <QDialog>
#include <QMessageBox>
#include <QShowEvent>
#include <chrono>
#include <thread>

#include "CardConfigurator.h"
#include "QInfoBox.h"
#include "terminal/TerminalException.h"

using namespace Orv::Middleware::Terminal;

namespace {

// Keeps the Reader menu, its checked entry and currentCard in step with readers and cards that
// come and go. Reader and card callbacks go through the Post methods, which queue the matching
// slot; the slot updates the menu entry and lets SelectReader choose what to show. Selection runs
// through the check mark: checking an entry fires OnReaderSelected, which takes the reader's card
// and loads it, while unchecking it leads back to SelectReader. These calls nest within one
// another, so the window lock has to be recursive.
const QIcon& CardIcon() {
    // Built on the first call and then shared, so the icon is not created during static
    // initialisation, before the application object exists.
    static const QIcon icon(QStringLiteral(":/CardConfigurator/Images/Card_16.png"));
    return icon;
}

}  // namespace

void CardConfigurator::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Connected before the present readers are listed, so that one plugged in between is not
    // missed. If it then turns up both ways, OnReaderInserted drops the second report by its name.
    cardContext.ConnectReaderAdded([this](std::string name) { PostReaderInserted(name); });
    cardContext.ConnectReaderRemoved([this](std::string name) { PostReaderRemoved(name); });
    for (const std::string& name : cardContext.GetReaderNames())
        OnReaderInserted(QString::fromStdString(name));
    // Needed even after the loop: with no reader attached no slot has run, and this call shows the
    // request to connect one.
    SelectReader();
}

void CardConfigurator::PostReaderInserted(const std::string& readerName) {
    // The slot is looked up by its name and argument type at run time, so renaming it or changing
    // its parameter breaks this call without a compile error. The name is copied into a QString,
    // so the caller's string need not outlive the call.
    QMetaObject::invokeMethod(this, "OnReaderInserted", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(readerName)));
}

void CardConfigurator::PostReaderRemoved(const std::string& readerName) {
    QMetaObject::invokeMethod(this, "OnReaderRemoved", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(readerName)));
}

void CardConfigurator::PostCardInserted(const std::string& readerName) {
    QMetaObject::invokeMethod(this, "OnCardInserted", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(readerName)));
}

void CardConfigurator::PostCardRemoved(const std::string& readerName) {
    QMetaObject::invokeMethod(this, "OnCardRemoved", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(readerName)));
}

void CardConfigurator::OnCardDataChanged(const std::string&, const std::string&) {
    // With AutoConnection the call is direct on the action's own thread and queued from any other,
    // so a data change may be reported from either.
    QMetaObject::invokeMethod(ui.actionPersonalizeCard, "setEnabled", Qt::AutoConnection, Q_ARG(bool, true));
}

void CardConfigurator::OnReaderInserted(QString readerName) {
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    // The object name is the reader's identity in the menu; a reader already listed keeps its
    // entry and its connections.
    for (QAction* action : ui.menuReader->actions())
        if (action->objectName() == readerName) return;

    auto* entry = new QAction(readerName, this);
    entry->setObjectName(readerName);
    entry->setCheckable(true);
    // The size is read before the new entry is stored, so the first reader gets F1 and, with two
    // already listed, the third gets F3.
    entry->setShortcut(QKeySequence(static_cast<int>(Qt::Key_F1) + readerActions.size()));
    readerGroup->addAction(entry);
    // The signal fires for checking and unchecking alike, by the user or by setChecked, so
    // OnReaderSelected handles both directions.
    connect(entry, SIGNAL(toggled(bool)), this, SLOT(OnReaderSelected(bool)));
    ui.menuReader->addAction(entry);
    // Has to come before the card handlers are called below, since they find the entry through
    // this map.
    readerActions.insert(readerName, entry);

    const std::shared_ptr<WinSCard::CardReader> reader = cardContext.GetReader(readerName.toStdString());
    if (!reader) return;
    reader->ConnectCardInserted([this](std::string name) { PostCardInserted(name); });
    reader->ConnectCardRemoved([this](std::string name) { PostCardRemoved(name); });
    // The callbacks report only later changes, so the present state is applied by calling the
    // matching handler directly.
    if (reader->IsCardPresent())
        OnCardInserted(readerName);
    else
        OnCardRemoved(readerName);
}

void CardConfigurator::OnCardInserted(QString readerName) {
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    try {
        QAction* entry = readerActions.value(readerName, nullptr);
        const std::shared_ptr<WinSCard::CardReader> reader = cardContext.GetReader(readerName.toStdString());
        if (entry != nullptr && reader) {
            entry->setIconVisibleInMenu(true);
            const std::shared_ptr<Card> card = reader->GetCard();
            // A card whose type name is empty counts as unknown. Its entry is disabled, which
            // makes SelectReaderSteps pass over it.
            const bool supported = card && !card->GetTypeName().empty();
            entry->setEnabled(supported);
            entry->setStatusTip(tr("Reader") + QStringLiteral(" ") + readerName + QStringLiteral(" - ") +
                                (supported ? tr("ORV eID Card") : tr("Card not known")));
            entry->setIcon(CardIcon());
            entry->setIconVisibleInMenu(true);
        }
    } catch (...) {
        // A card pulled out meanwhile: the removal event follows.
    }
    // Placed after the try block, so the selection is brought up to date even when reading the
    // card failed.
    SelectReader();
}

void CardConfigurator::OnCardRemoved(QString readerName) {
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    try {
        if (QAction* entry = readerActions.value(readerName, nullptr)) {
            entry->setIconVisibleInMenu(false);
            // Disabled before the entry is unchecked below, because unchecking starts a new
            // selection, which must not pick this reader again.
            entry->setEnabled(false);
            entry->setStatusTip(tr("Reader") + QStringLiteral(" ") + readerName + QStringLiteral(" - ") +
                                tr("Card not present"));
            if (entry->isChecked()) {
                // Reset before setChecked(false): that call runs OnReaderSelected and SelectReader
                // at once, and a card still set there would be taken as a successful selection, so
                // the request to insert a card would not appear.
                currentCard.reset();
                for (QAction* action : ui.menuCard->actions())
                    if (!action->isSeparator()) action->setVisible(false);
                PopulateToolbar();
                entry->setChecked(false);
            }
        }
    } catch (const std::exception&) {
    }
    SelectReader();
}

void CardConfigurator::OnReaderRemoved(QString readerName) {
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    if (QAction* entry = readerActions.value(readerName, nullptr)) {
        if (entry->isChecked()) {
            for (QAction* action : ui.menuCard->actions())
                if (!action->isSeparator()) action->setVisible(false);
            PopulateToolbar();
            currentCard.reset();
        }
        ui.menuReader->removeAction(entry);
        // The entry is deleted without being unchecked, so OnReaderSelected does not run for it;
        // the current card is therefore dropped above, and the call at the end chooses the next
        // reader.
        delete entry;
        readerActions.remove(readerName);
    }
    SelectReader();
}

void CardConfigurator::OnReaderSelected(bool isSelected) {
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    // The entry is known only as the sender of the signal. In a direct call there is no such
    // sender, and the slot returns without doing anything.
    auto* entry = qobject_cast<QAction*>(sender());
    if (entry == nullptr) return;
    if (!isSelected) {
        SetBold(entry, false);
        // If another entry is already checked, the selection stops at that one; otherwise the
        // first enabled entry is tried.
        SelectReader();
        return;
    }
    try {
        SetBold(entry, true);
        infoBox->hide();
        infoBox->setText(QString());
        ui.frameMain->show();
        const std::shared_ptr<WinSCard::CardReader> reader =
            cardContext.GetReader(entry->objectName().toStdString());
        // A missing reader or card is thrown so that it takes the same way out as a failed load:
        // the handler below removes the bold mark and selects again.
        if (!reader) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        const std::shared_ptr<Card> card = reader->GetCard();
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        currentCard = card;
        // From here on, a change of the card's data enables the personalize action through
        // OnCardDataChanged.
        card->ConnectDataChanged([this](const std::string& typeName, const std::string& property) {
            OnCardDataChanged(typeName, property);
        });
        LoadData(entry->objectName());
    } catch (...) {
        SetBold(entry, false);
        SelectReader();
    }
}

// The steps return from several places; this wrapper makes sure that the clean-up of open
// questions follows each of those returns.
void CardConfigurator::SelectReader() {
    SelectReaderSteps();
    // Every card and reader event ends here: a question whose card the window no longer shows goes with it.
    CloseQuestionsOfCardsGone();
}

void CardConfigurator::SelectReaderSteps() {
    // Switched off first and switched on again only where a checked entry or a current card is
    // found, so the other returns leave it disabled.
    ui.actionImportCertificates->setEnabled(false);
    if (readerActions.isEmpty()) {
        SetInfo(true, tr("Please connect smart card reader to the workstation"));
        CloseChildDialogs();
        return;
    }
    // While an entry of the Reader menu is highlighted and no card is current, no reader is
    // selected automatically.
    if (ui.menuReader->activeAction() != nullptr && !currentCard) return;
    const QList<QAction*> entries = ui.menuReader->actions();
    for (QAction* entry : entries) {
        // An existing selection is kept: a card inserted into a second reader does not take over
        // the window.
        if (entry->isChecked()) {
            ui.actionImportCertificates->setEnabled(true);
            return;
        }
    }
    for (QAction* entry : entries) {
        if (entry->isEnabled()) {
            // Runs OnReaderSelected before it returns, so currentCard is already set below if the
            // card could be taken. With the first reader empty and the second holding a known
            // card, the second is checked.
            entry->setChecked(true);
            // Only one entry is tried in each pass, even if its card could not be taken.
            break;
        }
    }
    if (currentCard) {
        ui.actionImportCertificates->setEnabled(true);
        return;
    }
    CloseChildDialogs();
    SetInfo(true, tr("Please insert the card into reader"));
}

// The search covers children at every depth, so a dialog opened by another dialog is found too.
// Closing one that runs in exec ends it as rejected; ImportData, for example, then takes its
// cancel path.
void CardConfigurator::CloseChildDialogs() {
    // The dialogs that work on the card go with it (the PIN, initialisation and import dialogs, and what
    // they opened); a message box stays: it reports how a task ended, and only the user closes it.
    for (QDialog* dialog : findChildren<QDialog*>())
        if (qobject_cast<QMessageBox*>(dialog) == nullptr) dialog->close();
}
