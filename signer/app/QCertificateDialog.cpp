// The certificate selection dialog.
#include "signer/app/QCertificateDialog.h"

#include <openssl/x509.h>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer {

namespace {

// Shows the offered certificates as rows of a list and reports the chosen one as an index into the
// caller's vector. The constructor decodes each certificate, fills the row through the two helpers
// for common name and expiry, and stores the vector index in the row, where GetSelectedIndex reads
// it back. A name or date that cannot be read leaves its cell empty.
QString NameEntry(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), nid, -1);
    if (index < 0) return {};
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(
        &text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(const_cast<X509_NAME*>(name), index)));
    if (length < 0) return {};
    const QString value = QString::fromUtf8(reinterpret_cast<const char*>(text), length);
    OPENSSL_free(text);
    return value;
}

QString ExpiryText(const X509* certificate) {
    std::tm time{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) return {};
    // std::tm counts years from 1900 and months from 0, so 31 January 2030 arrives as 130, 0, 31.
    const QDateTime expiry(QDate(time.tm_year + 1900, time.tm_mon + 1, time.tm_mday),
                           QTime(time.tm_hour, time.tm_min, time.tm_sec), Qt::UTC);
    // The date is shown in local time and can differ from the encoded UTC day: 23:30 UTC on 31 May
    // reads as 1 June at UTC+2.
    return expiry.toLocalTime().toString("yyyy-MM-dd");
}

}  // namespace

QCertificateDialog::QCertificateDialog(
    const QString& title, const QString& text,
    const std::vector<std::shared_ptr<Platform::StoreCertificate>>& certificates,
    const std::vector<QString>& friendlyNames, QWidget* parent)
    : QDialog(parent) {
    setObjectName("CertificateDialog");
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(text, this);
    label->setWordWrap(true);
    layout->addWidget(label);

    list_ = new QTreeWidget(this);
    list_->setObjectName("certificateList");
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({tr("Issued to"), tr("Issued by"), tr("Expiration date"), tr("Friendly name")});
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        X509Ptr certificate = DecodeCertificate(certificates[i]->GetEncoded());
        if (!certificate) continue;
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, NameEntry(X509_get_subject_name(certificate.get()), NID_commonName));
        item->setText(1, NameEntry(X509_get_issuer_name(certificate.get()), NID_commonName));
        item->setText(2, ExpiryText(certificate.get()));
        // The names may be fewer than the certificates; SelectCertificate passes none when it
        // cannot open the store.
        item->setText(3, i < friendlyNames.size() ? friendlyNames[i] : QString());
        // Undecodable certificates get no row, so row numbers and vector indices can differ: if
        // the second of three is skipped, rows 0 and 1 carry 0 and 2.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
    }
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Preselects the first row, so OK has a choice to return at once; with no rows OK stays
    // disabled.
    if (list_->topLevelItemCount() > 0) list_->setCurrentItem(list_->topLevelItem(0));
    layout->addWidget(list_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(list_->topLevelItemCount() > 0);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(640, 320);
}

int QCertificateDialog::GetSelectedIndex() const {
    const QTreeWidgetItem* item = list_->currentItem();
    return item != nullptr ? item->data(0, Qt::UserRole).toInt() : -1;
}

}  // namespace Orv::Middleware::Signer
