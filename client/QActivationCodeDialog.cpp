/*
 * Runs a modal prompt for a six-digit code. ExecCodeEntry fills the texts, connects the signals
 * and blocks in exec(); meanwhile each edit passes through ValidateCode, which keeps the stored
 * code and the button in step. The caller reads Code() once exec() has returned 1.
 */
#include "client/QActivationCodeDialog.h"

#include <QIcon>
#include <QRegularExpression>

#include "ui_ActivationCodeDialog.h"

QActivationCodeDialog::QActivationCodeDialog(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::ActivationCodeDialog>()) {
    ui->setupUi(this);
    QIcon icon;
    icon.addFile(QStringLiteral(":/CardConfigurator/Images/vestrima32.png"), QSize(32, 32));
    setWindowIcon(icon);
}

QActivationCodeDialog::~QActivationCodeDialog() = default;

int QActivationCodeDialog::ExecCodeEntry(QString methodDetails, QDateTime expiry) {
    // No edit has been checked yet, so the button must start disabled; ValidateCode switches it
    // from then on.
    ui->bContinue->setEnabled(false);
    // The receiver is the service's text: shown as plain text, never interpreted as markup.
    ui->lSentTo->setTextFormat(Qt::PlainText);
    ui->lSentTo->setText(QStringLiteral("%1: %2").arg(tr("Activation code sent to"), methodDetails));
    ui->lExpiresAt->setText(QStringLiteral("%1: %2").arg(
        tr("Activation code expires at"),
        expiry.isValid() ? expiry.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : QString()));

    // A repeated call finds these connections in place, and the unique flag keeps them from
    // doubling.
    connect(ui->bContinue, &QPushButton::clicked, this, &QDialog::accept, Qt::UniqueConnection);
    connect(ui->leCode, &QLineEdit::textChanged, this, &QActivationCodeDialog::ValidateCode,
            Qt::UniqueConnection);
    return exec();
}

void QActivationCodeDialog::ValidateCode() {
    // "\d" stands for every Unicode decimal digit, as in Qt's classic regular expressions.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("\\d*")),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QString text = ui->leCode->text();
    // The pattern alone also matches an empty text, so the size test is needed: "12345" fails it,
    // "12345a" fails the pattern, "123456" passes both.
    if (text.size() == 6 && digits.match(text).hasMatch()) {
        code = text;
        ui->bContinue->setEnabled(true);
    } else {
        ui->bContinue->setEnabled(false);
        code.clear();
    }
}
