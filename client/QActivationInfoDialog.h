// Tells the holder how the activation code will be delivered and lets them ask for it ("Send Code").
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class ActivationInfoDialog;
}

class QActivationInfoDialog : public QDialog {
    Q_OBJECT

public:
    explicit QActivationInfoDialog(QWidget* parent);
    ~QActivationInfoDialog() override;

    // Fills the texts and runs the dialog modally; 1 when "Send Code" was chosen.
    int ExecMethodInfo(QString methodType, QString methodDetails);

private:
    std::unique_ptr<Ui::ActivationInfoDialog> ui;
};
