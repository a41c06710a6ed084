/*
 * Runs a modal notice that names the delivery method and the receiver of an activation code.
 * ExecMethodInfo fills both texts and blocks in exec(); the send button only accepts the dialog,
 * so requesting the code is left to the caller.
 */
#include "client/QActivationInfoDialog.h"

#include <QIcon>

#include "ui_ActivationInfoDialog.h"

QActivationInfoDialog::QActivationInfoDialog(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::ActivationInfoDialog>()) {
    ui->setupUi(this);
    QIcon icon;
    icon.addFile(QStringLiteral(":/CardConfigurator/Images/vestrima32.png"), QSize(32, 32));
    setWindowIcon(icon);
}

QActivationInfoDialog::~QActivationInfoDialog() = default;

int QActivationInfoDialog::ExecMethodInfo(QString methodType, QString methodDetails) {
    // The comparison is exact and case-sensitive; for another method type the label keeps the text
    // it already has.
    if (methodType == QLatin1String("sms"))
        ui->lInfoText->setText(tr("Your card has been configured for SMS activation"));
    else if (methodType == QLatin1String("email"))
        ui->lInfoText->setText(tr("Your card has been configured for E-Mail activation"));

    // The receiver is the service's text: shown as plain text, never interpreted as markup.
    ui->lInfoReceiverText->setTextFormat(Qt::PlainText);
    ui->lInfoReceiverText->setText(
        QStringLiteral("%1 %2").arg(tr("Activation code will be sent to"), methodDetails));

    // The unique flag keeps a second call from connecting the button twice.
    connect(ui->bSendCode, &QPushButton::clicked, this, &QDialog::accept, Qt::UniqueConnection);
    return exec();
}
