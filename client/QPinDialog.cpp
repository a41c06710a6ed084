// The PIN dialog's modes and the checks of its rows.
#include "client/QPinDialog.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include "client/PinOperations.h"
#include "terminal/card/Card.h"
#include "terminal/card/SecurityDataObject.h"

using Orv::Middleware::Terminal::CacheFlags;
using Orv::Middleware::Terminal::Card;
using Orv::Middleware::Terminal::Pin;
namespace Ops = Orv::Middleware::Client;

// One flag for all dialogs of this class. ValidateInput lowers it while it has the other rows
// checked again, so that those nested checks leave the rule texts of the current row in place.
bool QPinDialog::refreshRuleTexts = true;

namespace {

const char* const OkPicture = ":/CardConfigurator/Images/Ok_16.png";
const char* const NokPicture = ":/CardConfigurator/Images/Nok_16.png";

// Minimum length at which the rule group asks for an exact length.
constexpr int ExactLengthMinimum = 10;

void ShowPassed(QLabel* icon, bool passed) { icon->setPixmap(QPixmap(passed ? OkPicture : NokPicture)); }

// Compares code units, because Qt's own letter and digit tests would also accept characters such
// as "ä" or Arabic digits.
bool IsAsciiLetterOrDigit(QChar c) {
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// The card classes that call PIN "02" the identification PIN.
bool NamesIdentificationPin(const Card& card) {
    const std::string& type = card.GetTypeName();
    return type == "OrvEidCard" || type == "PevCorporateCard" || type == "TovCorporateCard";
}

void SetRowVisible(std::initializer_list<QWidget*> widgets, bool visible) {
    for (QWidget* widget : widgets) widget->setVisible(visible);
}

}  // namespace

QPinDialog::QPinDialog(QWidget* parent) : QDialog(parent) {
    setupUi(this);
    // The "at least" rule stands in the place of the "exact" rule. Sharing that first cell of the rules, it
    // gets the row's own height and width from the layout, beside its icon; at a fixed place its text was
    // clipped and stood above the icon.
    gridLayout_3->addWidget(lMinimum, 0, 0);
    QIcon icon;
    icon.addFile(":/CardConfigurator/Images/vestrima32.png", QSize(32, 32));
    setWindowIcon(icon);
}

// Run already clears the fields, but a failure before Run would skip that, for instance when the
// check of a prefilled initial PIN throws. The fields are child widgets and still exist at this
// point.
QPinDialog::~QPinDialog() { ClearFields(); }

// Ties both fields of a row to one check that always gets the main field, so typing in the
// confirmation judges the whole row again. The id decides whose length limits apply and need not
// match the field's name.
void QPinDialog::Bind(QLineEdit* field, QLineEdit* confirmField, QLabel* statusLabel, const std::string& id) {
    auto validate = [this, field, confirmField, statusLabel, id] {
        try {
            ValidateInput(field, confirmField, statusLabel, id);
        } catch (...) {
            // The PIN's rules could not be read (the card went away): the row cannot pass. Nothing may leave
            // a slot of the dialog's event loop.
            ShowPassed(statusLabel, false);
            // RowBit may return -1, which as an unsigned index would lie far outside the set.
            const int bit = RowBit(field);
            if (bit >= 0) validRows.reset(static_cast<std::size_t>(bit));
            UpdateOkButton();
        }
    };
    for (QLineEdit* edit : {field, confirmField}) {
        if (!edit) continue;
        connect(edit, &QLineEdit::textChanged, this, validate);
        // A changed selection also runs the check. As eventFilter selects the text on focus,
        // entering a filled field brings the shared rule texts to that row.
        connect(edit, &QLineEdit::selectionChanged, this, validate);
        edit->installEventFilter(this);
    }
}

// The common end of the four Exec modes, called once rows, texts and checks are set up. The work
// behind "Ok" runs while exec() is active, so the fields can be emptied as soon as it returns.
int QPinDialog::Run() {
    // The admin rows serve no mode.
    SetRowVisible({lAdminPinLine, lAdminPin, leAdminPin, lAdminPinStatus, lAdminPinConf, leAdminPinConf},
                  false);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Qt raises the height of 0 to the minimum the layout needs, which shrinks the dialog to the
    // rows still shown.
    resize(width(), 0);
    const int result = exec();
    ClearFields();
    return result;
}

int QPinDialog::ExecCardUnlock(std::shared_ptr<Card> cardToUnlock) {
    card = std::move(cardToUnlock);
    pinId = Ops::AuthenticationPinId;
    setWindowTitle(tr("Card Unlock"));
    lCurrentPin->setText(tr("New PIN"));
    // Connections to lambdas cannot be made unique and are not removed after the run. Use a fresh
    // dialog for each Exec call: after a second call on the same object, one click would run both
    // handlers.
    connect(bOk, &QPushButton::clicked, this, [this] { UnlockCard(); });
    SetRowVisible({lAuthPinLine, lAuthPin, leAuthPin, lAuthPinStatus, lAuthPinConf, leAuthPinConf}, false);
    SetRowVisible({lSignPinLine, lSignPin, leSignPin, lSignPinStatus, lSignPinConf, leSignPinConf}, false);
    SetRowVisible({lPukLine, lPuk, lePuk, lPukStatus, lPukConf, lePukConf}, false);
    // The first row takes the new PIN here, checked against the limits of PIN "02". It has no
    // confirmation field, and with the other rows hidden "Ok" depends on this row alone.
    Bind(leCurrentPin, nullptr, lCurrentPinStatus, Ops::AuthenticationPinId);
    compareWithCurrent = false;
    return Run();
}

int QPinDialog::ExecPinUnlock(std::shared_ptr<Card> cardToUse, std::string id, std::string pukReference) {
    card = std::move(cardToUse);
    pinId = std::move(id);
    pukId = std::move(pukReference);
    if (pinId == Ops::SignaturePinId) {
        setWindowTitle(tr("Signature PIN Unlock"));
    } else if (pinId == Ops::AuthenticationPinId) {
        setWindowTitle(tr("Identification PIN Unlock"));
    }
    if (pinId == Ops::SignaturePinId || pinId == Ops::AuthenticationPinId)
        connect(bOk, &QPushButton::clicked, this, [this] { UnlockPin(pinId); });
    lCurrentPin->setText(tr("PUK"));
    lAuthPin->setText(tr("New PIN"));
    SetRowVisible({lSignPinLine, lSignPin, leSignPin, lSignPinStatus, lSignPinConf, leSignPinConf}, false);
    SetRowVisible({lPukLine, lPuk, lePuk, lPukStatus, lPukConf, lePukConf}, false);
    // The first row holds the PUK and is judged by the PUK's limits, while the second holds the
    // new value and is judged by those of the PIN being unlocked. Swapping the ids would apply the
    // wrong lengths.
    Bind(leCurrentPin, nullptr, lCurrentPinStatus, pukId);
    Bind(leAuthPin, leAuthPinConf, lAuthPinStatus, pinId);
    // The first row is not the old PIN, so the new value is not required to differ from it.
    compareWithCurrent = false;
    return Run();
}

int QPinDialog::ExecPinChange(std::shared_ptr<Card> cardToUse, std::string id) {
    card = std::move(cardToUse);
    pinId = std::move(id);
    const bool isPuk = pinId == Ops::PukId;
    if (pinId == Ops::SignaturePinId) {
        setWindowTitle(tr("Signature PIN Change"));
    } else if (pinId == Ops::AuthenticationPinId) {
        setWindowTitle(NamesIdentificationPin(*card) ? tr("Identification PIN Change")
                                                     : tr("User PIN Change"));
    } else if (pinId == Ops::AdminPinId) {
        setWindowTitle(tr("Admin PIN Change"));
    } else if (isPuk) {
        setWindowTitle(tr("PUK Change"));
    }
    if (isPuk) {
        connect(bOk, &QPushButton::clicked, this, [this] { ChangePuk(pinId); });
    } else if (pinId == Ops::SignaturePinId || pinId == Ops::AuthenticationPinId ||
               pinId == Ops::AdminPinId) {
        connect(bOk, &QPushButton::clicked, this, [this] { ChangePin(pinId); });
    }
    if (isPuk) {
        lCurrentPin->setText(tr("Current PUK"));
        lAuthPin->setText(tr("New PUK"));
        lAuthPinConf->setText(tr("PUK Confirmation"));
    } else {
        lAuthPin->setText(tr("New PIN"));
    }
    SetRowVisible({lSignPinLine, lSignPin, leSignPin, lSignPinStatus, lSignPinConf, leSignPinConf}, false);
    SetRowVisible({lPukLine, lPuk, lePuk, lPukStatus, lPukConf, lePukConf}, false);
    Bind(leCurrentPin, nullptr, lCurrentPinStatus, pinId);
    // The authentication row takes the new value for whichever PIN is changed, the PUK included;
    // only its labels vary. Old and new value share the limits of the same id.
    Bind(leAuthPin, leAuthPinConf, lAuthPinStatus, pinId);
    // Makes the new value differ from the current one, and makes an edit of the current value
    // check the new one again.
    compareWithCurrent = true;
    return Run();
}

int QPinDialog::ExecCardActivation(std::shared_ptr<Card> cardToActivate, bool hasAuthPin, bool hasSignPin,
                                   bool hasPuk, std::string initialPin) {
    card = std::move(cardToActivate);
    pinId = Ops::AuthenticationPinId;
    setWindowTitle(tr("Card Activation"));
    lCurrentPin->setText(tr("Initial PIN"));
    lAuthPin->setText(NamesIdentificationPin(*card) ? tr("Identification PIN") : tr("User PIN"));
    connect(bOk, &QPushButton::clicked, this, [this] { ActivateCard(); });
    compareWithCurrent = true;

    SetRowVisible({lAuthPin, leAuthPin, lAuthPinStatus, lAuthPinConf, leAuthPinConf}, hasAuthPin);
    SetRowVisible({lSignPinLine, lSignPin, leSignPin, lSignPinStatus, lSignPinConf, leSignPinConf},
                  hasSignPin);
    SetRowVisible({lPukLine, lPuk, lePuk, lPukStatus, lPukConf, lePukConf}, hasPuk);
    // The checks read the PINs from the card's cache: fill it for every row shown.
    const CacheFlags cacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;
    if (hasAuthPin) {
        card->GetObject<Pin>(Ops::AuthenticationPinId, cacheThenCard);
        Bind(leAuthPin, leAuthPinConf, lAuthPinStatus, Ops::AuthenticationPinId);
    }
    if (hasSignPin) {
        card->GetObject<Pin>(Ops::SignaturePinId, cacheThenCard);
        Bind(leSignPin, leSignPinConf, lSignPinStatus, Ops::SignaturePinId);
    }
    if (hasPuk) {
        card->GetObject<Pin>(Ops::PukId, cacheThenCard);
        Bind(lePuk, lePukConf, lPukStatus, Ops::PukId);
    }
    if (initialPin.empty()) {
        Bind(leCurrentPin, nullptr, lCurrentPinStatus, Ops::AuthenticationPinId);
    } else {
        leCurrentPin->setText(QString::fromUtf8(initialPin.data(), static_cast<int>(initialPin.size())));
        leCurrentPin->setEnabled(false);
        // A prefilled field is disabled and has no Bind, so its check must be run by hand or bit 0
        // would stay unset and block "Ok". It comes after the other Bind calls because it also
        // triggers the checks of the new-value rows.
        ValidateInput(leCurrentPin, nullptr, lCurrentPinStatus, Ops::AuthenticationPinId);
    }
    return Run();
}

// These numbers index validRows and must agree with the table in UpdateOkButton. Confirmation
// fields have no bit of their own, since their result counts towards the main field's row.
int QPinDialog::RowBit(const QLineEdit* field) const {
    if (field == leCurrentPin) return 0;
    if (field == leSignPin) return 1;
    if (field == leAuthPin) return 2;
    if (field == leAdminPin) return 3;
    if (field == lePuk) return 4;
    return -1;
}

// Judges one row: each rule sets its own icon and narrows `passed`, which ends up in the row's
// status icon and its bit in validRows. The rule labels are shared by all rows. If the PIN cannot
// be read, the exception leaves before any label changes, and the lambda in Bind marks the row as
// failed.
void QPinDialog::ValidateInput(QLineEdit* field, QLineEdit* confirmField, QLabel* statusLabel,
                               std::string id) {
    const std::shared_ptr<Pin> pin = card->GetObject<Pin>(id, CacheFlags::FromCache | CacheFlags::FromCard);
    // A limit the card does not give counts as 0. Without a maximum, then, any typed character
    // fails the length rule.
    const int minLength = pin->GetMinLength().value_or(0);
    const int maxLength = pin->GetMaxLength().value_or(0);
    const QString text = field->text();
    const int length = text.length();
    bool passed = true;

    bool exactRuleApplied = false;
    if (refreshRuleTexts) {
        // Only a row with a confirmation field holds a new value, so only there do the "different"
        // and "confirmed" rules apply.
        lDifferent->setVisible(compareWithCurrent && confirmField);
        lDifferentIcon->setVisible(compareWithCurrent && confirmField);
        lConfirmed->setVisible(confirmField != nullptr);
        lConfirmedIcon->setVisible(confirmField != nullptr);
        // A minimum of 10 replaces the pair of length rules by a single exact one: 9 or 11
        // characters fail, 10 pass. Its result is shown in the minimum's icon, as both texts share
        // that place.
        const bool exact = minLength == ExactLengthMinimum;
        if (exact) {
            lExact->setText(tr("Must contain exact %1 characters").arg(maxLength));
        } else {
            lMinimum->setText(tr("Must contain at least %1 characters").arg(minLength));
            lMaximum->setText(tr("Must contain maximum %1 characters").arg(maxLength));
        }
        lMinimum->setVisible(!exact);
        lMaximum->setVisible(!exact);
        lMaximumIcon->setVisible(!exact);
        lExact->setVisible(exact);
        if (exact) {
            const bool lengthPassed = length == minLength;
            ShowPassed(lMinimumIcon, lengthPassed);
            passed = passed && lengthPassed;
            exactRuleApplied = true;
        }
    }
    if (!exactRuleApplied) {
        // Both limits are inclusive: with 6 and 12, a text of 5 or 13 characters fails, while 6
        // and 12 pass.
        const bool minimumPassed = length >= minLength;
        const bool maximumPassed = length <= maxLength;
        ShowPassed(lMinimumIcon, minimumPassed);
        ShowPassed(lMaximumIcon, maximumPassed);
        passed = passed && minimumPassed && maximumPassed;
    }

    bool different = true;
    // Rows that are not compared count as different. With "1234" as the current value, a new
    // "1234" fails and "1235" passes.
    if (compareWithCurrent && confirmField) different = leCurrentPin->text() != text;
    ShowPassed(lDifferentIcon, different);
    passed = passed && different;

    if (compareWithCurrent && field == leCurrentPin) {
        // A new current value: check every shown new value against it again, keeping this row's rule texts.
        refreshRuleTexts = false;
        // The signal is emitted by hand because setting an unchanged text would not raise it. The
        // nested checks are for other fields, so they do not come back into this branch.
        // isVisibleTo also works before the dialog is on screen, which the prefilled initial PIN
        // needs.
        for (QLineEdit* row : {leAuthPin, leSignPin, leAdminPin, lePuk}) {
            if (row->isVisibleTo(this)) emit row->textChanged(row->text());
        }
        // Reached even if a nested check fails, because the lambda in Bind lets no exception out.
        refreshRuleTexts = true;
    }

    const bool confirmed = !confirmField || confirmField->text() == text;
    ShowPassed(lConfirmedIcon, confirmed);
    passed = passed && confirmed;

    bool coding = true;
    // An empty text passes this rule; turning it away is left to the length rules.
    for (QChar c : text) coding = coding && IsAsciiLetterOrDigit(c);
    ShowPassed(lCodingIcon, coding);
    passed = passed && coding;

    ShowPassed(statusLabel, passed);
    const int bit = RowBit(field);
    if (bit >= 0) validRows.set(static_cast<std::size_t>(bit), passed);
    UpdateOkButton();
}

void QPinDialog::UpdateOkButton() {
    bool enabled = true;
    // Pairs a widget that stands for each row with the row's bit from RowBit. Hidden rows are
    // passed over, so in a card unlock bit 0 alone decides and bits 1 to 4 may stay unset.
    const std::pair<QWidget*, std::size_t> rows[] = {
        {lCurrentPin, 0}, {lSignPinStatus, 1}, {lAuthPinStatus, 2}, {lAdminPinStatus, 3}, {lPukStatus, 4}};
    for (const auto& [widget, bit] : rows) {
        if (widget->isVisibleTo(this) && !validRows.test(bit)) enabled = false;
    }
    bOk->setEnabled(enabled);
}

bool QPinDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        // With the old text selected, the first key typed replaces it, which helps where the
        // characters are masked.
        if (auto* field = qobject_cast<QLineEdit*>(watched)) field->selectAll();
    }
    // False lets the field handle the event itself; true would swallow it, and the field would
    // miss its own focus handling.
    return false;
}

void QPinDialog::ClearFields() {
    // Typed values live no longer than the dialog's work.
    for (QLineEdit* field : {leCurrentPin, leAuthPin, leAuthPinConf, leSignPin, leSignPinConf, leAdminPin,
                             leAdminPinConf, lePuk, lePukConf}) {
        // Without the blocker each clear would emit textChanged and run the row's check, which may
        // go to the card after the dialog's work is over.
        const QSignalBlocker blocker(field);
        field->clear();
    }
}
