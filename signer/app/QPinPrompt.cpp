// The PIN prompt.
#include "signer/app/QPinPrompt.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Orv::Middleware::Signer {

// Asks for a card PIN in a masked field. OK and Cancel only set the dialog's result, so the caller
// runs the dialog and, once it is accepted, fetches the PIN with TakePin, which also empties the
// field.
QPinPrompt::QPinPrompt(const QString& subject, QWidget* parent) : QDialog(parent) {
    setObjectName("PinPrompt");
    setWindowTitle(tr("Enter PIN"));
    auto* layout = new QVBoxLayout(this);
    auto* label =
        new QLabel(tr("Enter the PIN of the card to sign with the certificate\n%1").arg(subject), this);
    label->setWordWrap(true);
    layout->addWidget(label);
    pin_ = new QLineEdit(this);
    pin_->setObjectName("pin");
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    layout->addWidget(pin_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    pin_->setFocus();
}

// Empties the field for the cancelled case too, where AskPin returns without calling TakePin.
QPinPrompt::~QPinPrompt() { pin_->clear(); }

// The text must be read before the field is cleared, and a second call returns an empty array.
QByteArray QPinPrompt::TakePin() {
    QByteArray pin = pin_->text().toUtf8();
    pin_->clear();
    return pin;
}

}  // namespace Orv::Middleware::Signer
