// The PIN dialog's OK handlers: the card work of each mode inside a card scope (the PC/SC transaction and a
// secure channel, both given back before the holder is told the outcome in a message box).
#include <QLineEdit>
#include <QMessageBox>

#include "client/PinOperations.h"
#include "client/QPinDialog.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

using Orv::Middleware::Terminal::CacheFlags;
using Orv::Middleware::Terminal::Pin;
using Orv::Middleware::Terminal::SecureChannelScope;
using Orv::Middleware::Terminal::SecureChannelType;
using Orv::Middleware::Terminal::TerminalError;
using Orv::Middleware::Terminal::TerminalException;
using Orv::Middleware::Terminal::TransactionScope;
namespace Ops = Orv::Middleware::Client;

namespace {

// Runs the card work behind each OK button of the dialog. Every handler passes RunHandler a
// lambda, the kind of secure channel it needs and its message texts; RunHandler opens the scopes,
// calls the lambda and turns its outcome into a message box and the dialog's state. A lambda
// signals failure only by throwing. The two multi-step operations also leave a sentence in
// unfinishedChange when the card stays half changed, which RunHandler puts before the detail.
constexpr CacheFlags CacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

// A field's value for the card; wiped when the handler is done with it.
class FieldValue {
public:
    explicit FieldValue(const QLineEdit* field) : value_(field->text().toStdString()) {}
    ~FieldValue() { Orv::Middleware::Terminal::WipeText(value_); }
    // Copying is off, so each value sits in one buffer that one destructor wipes, also when the
    // card call throws.
    FieldValue(const FieldValue&) = delete;
    FieldValue& operator=(const FieldValue&) = delete;
    // The reference is valid only as long as this object, so keep the FieldValue in a named local
    // across the card call.
    const std::string& Get() const { return value_; }

private:
    std::string value_;
};

}  // namespace

// Both texts go into the markup unescaped, and RunHandler relies on that to join two paragraphs
// with tags.
void QPinDialog::ShowFailure(const QString& heading, const QString& detail) {
    QMessageBox::critical(this, tr("Error"), "<p>" + heading + "</p><p>" + detail + "</p>", QMessageBox::Ok);
}

// Success leads to accept() and an early return; every exception falls through to the failure
// message below the try block. With 2 tries left the detail reads "Remaining 2 tries." and the
// dialog is enabled again for another attempt; with 0 left it closes.
void QPinDialog::RunHandler(SecureChannelType type, const std::function<void()>& work,
                            const HandlerTexts& texts) {
    const QString generalDetail =
        tr("Please try the action again.\nIf the error persist please contact your System Administrator.");
    setEnabled(false);

    QString detail = generalDetail;
    bool acceptAfterFailure = false;
    bool lock = false;
    try {
        // Cleared on each run, so a retry that fails for another reason doesn't repeat the
        // sentence of an earlier attempt.
        unfinishedChange.clear();
        {
            // The channel is declared after the transaction, so it is destroyed first and ends
            // while the transaction is still held.
            const TransactionScope transaction(card);
            const SecureChannelScope channel(card, type);
            work();
        }
        if (!texts.success.isEmpty())
            QMessageBox::information(this, tr("Information"), texts.success, QMessageBox::Ok);
        accept();
        return;
    } catch (const TerminalException& e) {
        // Stays empty for other errors, or when no count can be read from the detail; the general
        // text is then shown.
        const std::optional<int> tries =
            e.Is(TerminalError::PinVerificationFailed) ? Ops::TriesLeft(e.GetDetail()) : std::nullopt;
        if (tries && !texts.wrongPin.isEmpty()) {
            detail = texts.wrongPin.arg(*tries);
            if (*tries == 0) {
                // No further attempt can succeed, so the dialog closes through accept() even
                // though the work failed: an accepted result doesn't prove success.
                acceptAfterFailure = true;
                if (texts.lockOnLastTry) {
                    detail =
                        tr("The initial PIN value is not correct.\nYou have reached maximum tries limit. "
                           "The card will be locked.");
                    lock = true;
                }
            }
        }
    } catch (...) {
    }
    // ShowFailure wraps the detail in one paragraph; the closing and opening tags here split it
    // into two.
    if (!unfinishedChange.isEmpty()) detail = unfinishedChange + "</p><p>" + detail;
    ShowFailure(texts.heading, detail);
    // The card is blocked only after the holder has closed the message announcing it.
    if (lock) LockAfterLastTry();
    if (acceptAfterFailure) {
        accept();
    } else {
        setEnabled(true);
    }
}

// Opens its own transaction and channel, because those of RunHandler ended when the exception left
// their block.
void QPinDialog::LockAfterLastTry() {
    try {
        const TransactionScope transaction(card);
        const SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
        Ops::BlockPins(*card);
    } catch (...) {
        // The card reports its state in the refresh that follows.
    }
}

void QPinDialog::ChangePin(std::string id) {
    RunHandler(SecureChannelType::BuiltInKeys,
               [this, id] {
                   const FieldValue current(leCurrentPin), replacement(leAuthPin);
                   card->GetObject<Pin>(id, CacheThenCard)->Change(current.Get(), replacement.Get());
               },
               {tr("The PIN has been changed successfully."), tr("Change of PIN failed."),
                tr("The current PIN value is not correct.\nRemaining %1 tries.")});
}

void QPinDialog::ChangePuk(std::string id) {
    RunHandler(SecureChannelType::BuiltInKeys,
               [this, id] {
                   const FieldValue current(leCurrentPin), replacement(leAuthPin);
                   card->GetObject<Pin>(id, CacheThenCard)->Change(current.Get(), replacement.Get());
               },
               {tr("The PUK has been changed successfully."), tr("Change of PUK failed."),
                tr("The current PUK value is not correct.\nRemaining %1 tries.")});
}

void QPinDialog::UnlockPin(std::string id) {
    RunHandler(SecureChannelType::BuiltInKeys,
               [this, id] {
                   const FieldValue puk(leCurrentPin), replacement(leAuthPin);
                   // The PUK has to be verified before Unblock; if Verify throws, the PIN is left
                   // untouched, and a wrong-PIN count refers to the PUK.
                   card->GetObject<Pin>(Ops::PukId, CacheThenCard)->Verify(puk.Get());
                   card->GetObject<Pin>(id, CacheThenCard)->Unblock(replacement.Get());
               },
               {tr("The PIN has been unlocked successfully."), tr("PIN unlock failed."),
                tr("The PUK value is not correct.\nRemaining %1 tries.")});
}

void QPinDialog::UnlockCard() {
    RunHandler(SecureChannelType::ServiceKeys,
               [this] {
                   // In this mode the leCurrentPin row holds the new value, not an existing one.
                   const FieldValue replacement(leCurrentPin);
                   // Declared outside the try block so that the catch can read how far the
                   // operation got before it threw.
                   Ops::PartialChange left = Ops::PartialChange::None;
                   try {
                       Ops::UnlockLockedCard(*card, replacement.Get(), left);
                   } catch (...) {
                       if (left == Ops::PartialChange::NotUndone)
                           unfinishedChange =
                               tr("The card status has already been changed to \"Not Activated\" and "
                                  "could not be changed back.");
                       throw;
                   }
               },
               {tr("The card has been successfully unlocked."), tr("Card unlock failed."), QString()});
}

void QPinDialog::ActivateCard() {
    RunHandler(SecureChannelType::BuiltInKeys,
               [this] {
                   Ops::ActivationValues values;
                   values.initialPin = leCurrentPin->text().toStdString();
                   // A row hidden for this card leaves its value unset. isVisibleTo asks about the
                   // row relative to the dialog, so the answer doesn't depend on the dialog itself
                   // being on screen.
                   if (leAuthPin->isVisibleTo(this))
                       values.authenticationPin = leAuthPin->text().toStdString();
                   if (leSignPin->isVisibleTo(this)) values.signaturePin = leSignPin->text().toStdString();
                   if (lePuk->isVisibleTo(this)) values.puk = lePuk->text().toStdString();
                   Ops::PartialChange left = Ops::PartialChange::None;
                   try {
                       Ops::ActivatePins(*card, values, left);
                   } catch (...) {
                       if (left == Ops::PartialChange::NotUndone)
                           unfinishedChange =
                               tr("The PIN has already been changed to the new value and could not be "
                                  "changed back: use the new value in place of the initial PIN.");
                       // Rethrown so that RunHandler still sees the original error and can read
                       // its tries count.
                       throw;
                   }
               },
               {QString(), tr("Card activation failed."),
                tr("The initial PIN value is not correct.\nRemaining %1 tries."), true});
}
