// The PIN prompt that opens a card key: one masked field, OK and Cancel.
#pragma once

#include <QDialog>

class QLineEdit;

namespace Orv::Middleware::Signer {

class QPinPrompt : public QDialog {
    Q_OBJECT

public:
    explicit QPinPrompt(const QString& subject, QWidget* parent = nullptr);
    ~QPinPrompt() override;

    // Takes the typed PIN out of the field (the field is emptied); UTF-8 bytes.
    QByteArray TakePin();

private:
    QLineEdit* pin_;
};

}  // namespace Orv::Middleware::Signer
