// Job data import, personalization, and the identity edit handlers.
#include <QtConcurrentRun>

#include "CardConfigurator.h"
#include "JobDocumentH.h"
#include "QInitDialog.h"
#include "client/QPersoDialog.h"
#include "terminal/card/File.h"

using namespace Orv::Middleware::Terminal;

namespace {

// Fills the window's identity fields from a job card picked in the import dialog, starts the
// personalization on a worker thread, and passes each edit of an identity field on to the current
// card's cached identity object. The import sets isLoading while it writes the fields, because
// setText triggers the same change handlers as typing does. The dialog's selection is needed
// beyond the import: the personalization worker asks persoDialog for the selected card again, so
// an import has to come first. CreateDialogs has to run before either of them.
constexpr CacheFlags kCacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

// The macro only marks the text for translation; the lookup happens at tr(kGeneralAdvice). The
// context string has to stay equal to the class name, or the lookup finds no translation.
const char kGeneralAdvice[] =
    QT_TRANSLATE_NOOP("CardConfigurator",
                      "Please try the action again.\nIf the error persist please contact your System "
                      "Administrator.");

// Optional elements of the job document are null pointers when absent. They become an empty string
// here, so setText blanks the field instead of leaving an older value in it.
QString Text(const std::string* value) { return value ? QString::fromStdString(*value) : QString(); }

// An identity edit goes into the current card's cached identity object; nothing is written to the card.
// While a load, an import or a personalization fills the fields, the edits are not the user's: ignored.
void EditIdentity(CardConfigurator& window, void (FileIdentity::*setter)(const std::string&),
                  const std::string& value) {
    if (window.isLoading) return;
    // The local copy keeps the card alive for the whole edit, even if the window's own pointer is
    // reset meanwhile.
    const std::shared_ptr<Card> card = window.currentCard;
    if (!card) return;
    try {
        const auto identity = card->GetObject<FileIdentity>("", kCacheThenCard);
        // The inner parentheses are required: a function call binds tighter than the
        // member-pointer operator.
        if (identity) ((*identity).*setter)(value);
    } catch (const std::exception&) {
        // A card without an identity file (a blank applet) has nothing to edit yet.
    }
}

}  // namespace

// The window is passed as parent, which also lets CloseChildDialogs find both dialogs when the
// card goes.
void CardConfigurator::CreateDialogs() {
    persoDialog = new QPersoDialog(this);
    initDialog = new QInitDialog(this);
}

void CardConfigurator::ImportData() {
    emit TaskStarting(tr("Importing data..."));
    // The lock is held while the modal dialog runs its own event loop. Card and reader slots
    // delivered in that loop lock the same mutex on the same thread, which works only because it
    // is recursive. It also means that currentCard can change before exec returns.
    std::unique_lock<std::recursive_mutex> lock(windowMutex);
    try {
        // The busy window disables its children; the dialog must take input.
        persoDialog->setEnabled(true);
        if (persoDialog->exec() != QDialog::Accepted) {
            // Cancelling is no failure, but the task announced above still has to be ended, so it
            // finishes without an error or a message.
            emit TaskFinished(false, QString(), QString());
            return;
        }
        // Set only after the dialog has closed and before the first field changes; otherwise the
        // change handlers would treat the imported values as edits by the user.
        isLoading = true;
        const JobDocument::Job_Card& jobCard = persoDialog->SelectedCard();
        ClearLayout(false);
        if (const JobDocument::Job_Card_ContactChipData* chip = jobCard.ContactChipData) {
            ui.leFirstName->setText(Text(chip->FirstName));
            ui.leLastName->setText(Text(chip->LastName));
            // Unlike the text fields, a missing birth date is not written at all: the field stays
            // as ClearLayout left it.
            if (chip->BirthDate) ui.leBirthDate->setText(DisplayDate(*chip->BirthDate));
            ui.leGender->setText(Text(chip->Gender));
            ui.leBirthPlace->setText(Text(chip->BirthPlace));
            ui.leOib->setText(Text(chip->Oib));
            ui.leEmployer->setText(Text(chip->Employer));
            ui.leDepartment->setText(Text(chip->Department));
            ui.leFunction->setText(Text(chip->Function));
            ui.leReferenceNumber->setText(Text(chip->ReferenceNumber));
            ui.leAdditional->setText(Text(chip->Additional));
            if (chip->Picture != nullptr) {
                const JobDocument::xsd__hexBinary& picture = *chip->Picture;
                // The binary value is a raw pointer with a length. A null pointer or a size of
                // zero or less yields an empty vector, so no pointer arithmetic is done on them.
                const std::vector<std::uint8_t> bytes =
                    picture.__ptr && picture.__size > 0
                        ? std::vector<std::uint8_t>(picture.__ptr, picture.__ptr + picture.__size)
                        : std::vector<std::uint8_t>();
                ui.lPicture->setPixmap(ToQPixmap(bytes));
                // The size is shown in units of 1024 bytes: a picture of 2560 bytes gives 2.5
                // before formatting.
                ui.lPictureSize->setText(
                    QString::fromStdString(FormatDouble(static_cast<double>(bytes.size()) / 1024.0, 2)) +
                    QStringLiteral(" KB"));
                // A separate try keeps a card that has no picture file from ending the whole
                // import; the fields already filled stay filled.
                try {
                    const auto file = currentCard->GetObject<FilePicture>("", kCacheThenCard);
                    if (file) file->SetPicture(bytes);
                } catch (...) {
                    // A card without a picture file yet gets the job's picture from the personalization.
                }
            } else {
                // Only the view gets the placeholder; the card's cached picture object is not
                // touched.
                ui.lPicture->setPixmap(QPixmap(QStringLiteral(":/CardConfigurator/Images/Delete_32.png")));
                ui.lPictureSize->setText(QStringLiteral("0 KB"));
            }
        }
        isLoading = false;
        ui.actionPersonalizeCard->setEnabled(true);
        emit TaskFinished(false, QString(), QString());
    } catch (const std::exception&) {
        // The flag has to be cleared on this path too, or every later edit by the user would be
        // ignored.
        isLoading = false;
        emit TaskFinished(
            true, "<p>" + tr("Import of data failed.") + "</p><p>" + tr(kGeneralAdvice) + "</p>", QString());
    }
}

// The card is captured once, so the question and the worker concern the same card even if another
// becomes current while the question is open. The future is discarded because the worker reports
// its outcome through TaskFinished.
void CardConfigurator::PersonalizeCard() {
    const std::shared_ptr<Card> card = currentCard;
    if (!ConfirmAbout(card, tr("Confirm Personalization"),
                      tr("Are you sure you want to personalize card with the displayed data?")))
        return;
    (void)QtConcurrent::run([this, card] { PersonalizeCardWorker(card); });
}

void CardConfigurator::OnFirstNameChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetFirstName, text.toStdString());
}
void CardConfigurator::OnLastNameChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetLastName, text.toStdString());
}
void CardConfigurator::OnBirthDateChanged(const QString& text) {
    // Checked here as well as in EditIdentity, because the argument FromQDate(text) is evaluated
    // before that function is entered: text set by a load is not parsed at all.
    if (isLoading) return;
    EditIdentity(*this, &FileIdentity::SetBirthDate, FromQDate(text));
}
void CardConfigurator::OnGenderChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetGender, text.toStdString());
}
void CardConfigurator::OnBirthPlaceChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetBirthPlace, text.toStdString());
}
void CardConfigurator::OnOibChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetOib, text.toStdString());
}
void CardConfigurator::OnEmployerChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetEmployer, text.toStdString());
}
void CardConfigurator::OnDepartmentChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetDepartment, text.toStdString());
}
void CardConfigurator::OnFunctionChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetFunction, text.toStdString());
}
void CardConfigurator::OnReferenceNumberChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetReferenceNumber, text.toStdString());
}
void CardConfigurator::OnAdditionalChanged(const QString& text) {
    EditIdentity(*this, &FileIdentity::SetAdditional, text.toStdString());
}
