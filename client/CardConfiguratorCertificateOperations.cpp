// Certificate import into the card, deletion from it, and the copy to the user's certificate store.
//
// The import and deletion workers end their secure channel and transaction before they ask for the reload
// of the card view and report, so that the reload's own transaction never meets theirs.
#include <QFileDialog>
#include <QInputDialog>
#include <QtConcurrentRun>

#include "CardConfigurator.h"
#include "client/CertificateOperations.h"
#include "client/PfxFile.h"
#include "platform/CertificateStore.h"
#include "terminal/Logger.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Scopes.h"

using namespace Orv::Middleware::Terminal;
namespace Client = Orv::Middleware::Client;
namespace Platform = Orv::Middleware::Platform;

namespace {

// The pointer is fetched once, on the first call, and kept for the life of the program; C++ makes
// that first initialisation of a static local thread-safe, so pool workers may call this too.
Logger* Log() {
    static Logger* log = LogManager::Instance().GetLogger("CardConfigurator");
    return log;
}

QString GeneralAdvice() {
    return QCoreApplication::translate(
        "CardConfigurator",
        "Please try the action again.\nIf the error persist please contact your System Administrator.");
}

// Free functions have no tr() of their own, so the translation context is named here; the texts
// must stay under "CardConfigurator" to be found in the translation files.
QString Tr(const char* text) { return QCoreApplication::translate("CardConfigurator", text); }

// The reason of a failed import or deletion: the code's own text where the operation has one.
QString Reason(int code, bool import) {
    // Codes -14 to -20 are looked up for an import alone. With import true, -16 gives the
    // wrong-password text; with import false the same -16 falls through to the unknown-error text
    // and the general advice.
    if (import) {
        switch (code) {
            case -14:
                return Tr("Unable to open file.");
            case -15:
                return Tr("The file is not in correct format.");
            case -16:
                return Tr("The password you entered is incorrect.");
            case -17:
                return Tr("The file does not contain private key.");
            case -18:
                return Tr("The file does not contain user certificate.");
            case -19:
                return Tr("The contained key type is not valid.");
            case -20:
                return Tr("The contained key size is not valid.");
            default:
                break;
        }
    }
    // Checked for both operations, after the import codes. The comparison needs the cast because
    // exceptions hand their code over as a plain int.
    if (code == static_cast<int>(TerminalError::SecureChannelCorrupt))
        return Tr("Unable to open administrative access to card.");
    return Tr("Unknown error has occured.") + "\n" + GeneralAdvice();
}

// What a failed write left changed on the card, one paragraph each; empty when nothing.
QString Changes(const Client::CertificateChange& left) {
    // The two groups are independent: a replaced key gives one of two paragraphs, and a status
    // left changed adds its own. With keyReplaced and statusLeftNotActivated set and
    // certificateRemoved clear, the user reads two paragraphs, the first saying that the old
    // certificate is still there.
    QString text;
    if (left.keyReplaced && left.certificateRemoved)
        text += "<p>" +
                Tr("The private key of this certificate slot has already been replaced by the key from the "
                   "file, so the slot's previous certificate was removed from the card.") +
                "</p>";
    else if (left.keyReplaced)
        text += "<p>" +
                Tr("The private key of this certificate slot has already been replaced by the key from the "
                   "file, and the slot's previous certificate, which no longer matches it, could not be "
                   "removed.") +
                "</p>";
    if (left.statusLeftNotActivated)
        text += "<p>" +
                Tr("The card status has already been changed to \"Not Activated\" and could not be changed "
                   "back.") +
                "</p>";
    return text;
}

// Runs the card work in a transaction with a type-5 channel, both ended when it returns; the error message of
// a failure, empty on success.
QString RunInServiceChannel(const std::shared_ptr<Card>& card, const QString& whatFailed, bool import,
                            const std::function<void(Client::CertificateChange&)>& work) {
    // Declared outside the try block so that whatever the work recorded before it threw is still
    // readable when the message is built. The work must therefore update it as it goes, not at its
    // end.
    Client::CertificateChange left;
    int code = 0;
    bool failed = false;
    try {
        // This check comes before the work runs, which is why the callers' lambdas can dereference
        // the card without testing it themselves.
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        // The transaction is opened first and so destroyed last: the channel ends while the card
        // is still held, on success and on an exception alike.
        TransactionScope transaction(card);
        SecureChannelScope channel(card, SecureChannelType::ServiceKeys);
        work(left);
    } catch (const TerminalException& e) {
        failed = true;
        code = e.GetCode();
    } catch (...) {
        failed = true;
        code = 1;  // not one of the card library's codes
    }
    if (!failed) return {};
    // Code 1 marks an exception that was not a TerminalException; it has no text of its own, so
    // the general advice stands alone as the reason.
    const QString reason = code == 1 ? GeneralAdvice() : Reason(code, import);
    return "<p>" + whatFailed + "</p><p>" + reason + "</p>" + Changes(left);
}

}  // namespace

// Asks for the file and the password on the calling thread, where dialogs are allowed, and leaves
// the reading and the card work to ImportCertificateWorker on the pool. Each way out after
// TaskStarting has to emit TaskFinished, because the window waits for it to be enabled again.
void CardConfigurator::ImportCertificate(QString id, QString descriptor) {
    (void)descriptor;
    emit TaskStarting(tr("Importing Certificate..."));

    QFileDialog fileDialog(this, tr("Select Certificate"));
    fileDialog.setFileMode(QFileDialog::ExistingFile);
    fileDialog.setNameFilters(
        {tr("PKCS#12") + QStringLiteral(" (*.pfx *.p12)"), tr("All Files") + QStringLiteral(" (*)")});
    // Cancelling is not an error: the task ends with the failure flag clear and both texts empty.
    if (fileDialog.exec() != QDialog::Accepted || fileDialog.selectedFiles().isEmpty()) {
        emit TaskFinished(false, QString(), QString());
        return;
    }
    const QString path = fileDialog.selectedFiles().first();

    bool accepted = false;
    QString password =
        QInputDialog::getText(this, tr("Input Password"),
                              tr("Type the password for the private key.") + "\n\n" + tr("Password") + ":",
                              QLineEdit::Password, QString(), &accepted);
    // The flag, not the text, tells a cancel from an accepted empty password; an empty password
    // goes on to the file, since a PKCS#12 file may have one.
    if (!accepted) {
        emit TaskFinished(false, QString(), QString());
        return;
    }
    // The password now exists twice, so the QString is overwritten as soon as the copy is made.
    // The lambda takes the copy over and is mutable because WipeText has to change it; the worker
    // gets its password by value and wipes that one itself.
    std::string secret = password.toStdString();
    password.fill(QChar(0));
    (void)QtConcurrent::run([this, card = currentCard, identifier = id.toStdString(),
                             file = path.toStdString(), secret = std::move(secret)]() mutable {
        ImportCertificateWorker(card, identifier, file, secret);
        WipeText(secret);
    });
}

void CardConfigurator::ImportCertificateWorker(std::shared_ptr<Card> card, std::string identifier,
                                               std::string path, std::string password) {
    // An empty error means that everything so far went well; it decides whether the card is used
    // at all and which report is sent.
    QString error;
    // The file is read before the card is touched.
    auto pfx = std::make_unique<Client::PfxFile>();
    // A wrong password or a damaged file ends up here as text, with no transaction opened and
    // nothing on the card changed.
    try {
        pfx->Load(path, password);
    } catch (const TerminalException& e) {
        error = "<p>" + tr("Import of certificate failed.") + "</p><p>" + Reason(e.GetCode(), true) + "</p>";
    } catch (...) {
        error = "<p>" + tr("Import of certificate failed.") + "</p><p>" + GeneralAdvice() + "</p>";
    }
    // Runs whether or not the file could be loaded, and before the card work, which needs the
    // parsed file but no longer the password.
    WipeText(password);
    if (error.isEmpty())
        error = RunInServiceChannel(
            card, tr("Import of certificate failed."), true,
            [&](Client::CertificateChange& left) { Client::ImportIntoCard(*card, identifier, *pfx, left); });
    // The parsed file holds the private key, so it is released before the result is reported
    // instead of at the end of the method.
    pfx.reset();
    if (!error.isEmpty()) {
        emit TaskFinished(true, error, QString());
        return;
    }
    // The call is queued because this is a pool thread and LoadData touches widgets; it runs later
    // in the window's own event loop. The card cannot be null here, as a null card has already
    // produced an error.
    QMetaObject::invokeMethod(this, "LoadData", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(card->GetReaderName())));
    emit TaskFinished(false, QString(), tr("The certificate has been successfully imported."));
}

// The card is taken once, before the question, so the one the user confirms is the one the worker
// changes even if the selection moves while the dialog is open. A refusal needs no TaskFinished,
// since TaskStarting is not emitted until the worker runs.
void CardConfigurator::DeleteCertificate(QString id, QString descriptor) {
    (void)descriptor;
    const std::shared_ptr<Card> card = currentCard;
    if (!ConfirmAbout(card, tr("Confirm Certificate Removal"),
                      tr("Are you sure you want to remove the certificate from card?")))
        return;
    (void)QtConcurrent::run(
        [this, card, identifier = id.toStdString()] { DeleteCertificateWorker(card, identifier); });
}

void CardConfigurator::DeleteCertificateWorker(std::shared_ptr<Card> card, std::string identifier) {
    emit TaskStarting(tr("Removing certificate..."));
    // Passing false keeps the import-only codes out of the reason; a change left on the card by a
    // failed removal is still added to the message.
    const QString error = RunInServiceChannel(
        card, tr("Remove of certificate failed."), false,
        [&](Client::CertificateChange& left) { Client::RemoveFromCard(*card, identifier, left); });
    if (!error.isEmpty()) {
        emit TaskFinished(true, error, QString());
        return;
    }
    QMetaObject::invokeMethod(this, "LoadData", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromStdString(card->GetReaderName())));
    emit TaskFinished(false, QString(), tr("The certificate has been successfully removed."));
}

// Copies the card's certificates into the current user's "MY" store, the personal one. Without a
// store it returns silently; without a card the count stays 0 and the failure text is shown, just
// as when nothing was copied.
void CardConfigurator::ReloadCertificates() {
    const std::unique_ptr<Platform::CertificateStore> store =
        Platform::CertificateStore::OpenCurrentUser("MY");
    if (!store) return;
    const std::shared_ptr<Card> card = currentCard;
    const int copied = card ? Client::CopyCardCertificates(*card, *store, *Log()) : 0;
    // AutoConnection calls ShowInformation directly when this runs on the window's thread and
    // queues it otherwise, so the method may be called from either.
    QMetaObject::invokeMethod(
        this, "ShowInformation", Qt::AutoConnection,
        Q_ARG(QString, copied > 0 ? tr("The certificates have been successfully imported.")
                                  : tr("Import of certificates failed.")));
}
