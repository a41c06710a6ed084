// The certificate selection dialog: the offered certificates with their subject, issuer, expiry and friendly
// name; the user picks one or closes the dialog.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "platform/CertificateStore.h"

class QTreeWidget;

namespace Orv::Middleware::Signer {

class QCertificateDialog : public QDialog {
    Q_OBJECT

public:
    QCertificateDialog(const QString& title, const QString& text,
                       const std::vector<std::shared_ptr<Platform::StoreCertificate>>& certificates,
                       const std::vector<QString>& friendlyNames, QWidget* parent = nullptr);

    // The index of the chosen certificate; -1 while none is chosen.
    int GetSelectedIndex() const;

private:
    QTreeWidget* list_;
};

}  // namespace Orv::Middleware::Signer
