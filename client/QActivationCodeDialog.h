// Asks for the six-digit activation code the service sent to the holder.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class ActivationCodeDialog;
}

class QActivationCodeDialog : public QDialog {
    Q_OBJECT

public:
    explicit QActivationCodeDialog(QWidget* parent);
    ~QActivationCodeDialog() override;

    // Fills the texts and runs the dialog modally; 1 when "Continue" was chosen with a valid code.
    int ExecCodeEntry(QString methodDetails, QDateTime expiry);

    // The accepted code: empty until a valid one is typed.
    const QString& Code() const { return code; }

public slots:
    // Exactly six characters, all decimal digits: the code is kept and "Continue" enabled; otherwise
    // "Continue" is disabled and the kept code forgotten.
    void ValidateCode();

private:
    std::unique_ptr<Ui::ActivationCodeDialog> ui;
    QString code;
};
