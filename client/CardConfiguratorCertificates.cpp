// The certificate view: presence, expiry and its warning, the private key, its qualified flag and type, and
// the import and delete buttons of each certificate group.
#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include "CardConfigurator.h"
#include "ViewUpdates.h"
#include "terminal/Certificate.h"
#include "terminal/TerminalException.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"

using namespace Orv::Middleware::Terminal;
using namespace ViewUpdates;

namespace {

constexpr CacheFlags kCacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;
const QString kOk = QStringLiteral(":/CardConfigurator/Images/Ok_16.png");
const QString kNok = QStringLiteral(":/CardConfigurator/Images/Nok_16.png");

}  // namespace

// For callers that mean the selected card. LoadDataWorker uses the other overload with the card it
// was started for, so a change of selection during a load cannot mix two cards in one view.
bool CardConfigurator::LoadCertificate(QString id, QString descriptor, bool importEnabled) {
    return LoadCertificate(currentCard, id, descriptor, importEnabled);
}

// Fills one certificate group, whose widgets are found by name from the descriptor: "AuthCert"
// leads to "gbAuthCert", "lAuthCertValidTo" and "cbAuthCertQualified". Renaming a widget in the
// form therefore breaks the lookup without a compile error. The result says whether a certificate
// is present, whatever the state of the key, and LoadDataWorker derives the PIN boxes from it.
bool CardConfigurator::LoadCertificate(const std::shared_ptr<Card>& card, QString id, QString descriptor,
                                       bool importEnabled) {
    const QString& d = descriptor;
    auto* group = ui.tabCertificates->findChild<QGroupBox*>(QStringLiteral("gb") + d);
    // The first argument is a typed null pointer that is not used; it lets the compiler deduce the
    // widget type. The search stays within the group and gives null when the group itself was not
    // found.
    const auto find = [group]<typename T>(T*, const QString& name) -> T* {
        return group != nullptr ? group->findChild<T*>(name) : nullptr;
    };
    auto* preview =
        find(static_cast<QPushButton*>(nullptr), QStringLiteral("b") + d + QStringLiteral("Preview"));
    SetBool(preview, "setVisible", false);
    try {
        if (importEnabled)
            SetBool(
                find(static_cast<QPushButton*>(nullptr), QStringLiteral("b") + d + QStringLiteral("Browse")),
                "setEnabled", true);
        // Thrown inside the try block, so a missing card hides the group like any other failed
        // read.
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        const auto file = card->GetObject<FileCertificate>(id.toStdString(), kCacheThenCard);
        // Shown once the file object has been obtained, which brings back a group that an earlier
        // card without this file had hidden.
        Call(group, "show");
        QString keyType;
        auto* enabled =
            find(static_cast<QCheckBox*>(nullptr), QStringLiteral("cb") + d + QStringLiteral("Enabled"));
        auto* statusIcon = find(static_cast<QLabel*>(nullptr),
                                QStringLiteral("l") + d + QStringLiteral("CertificateStatusIcon"));
        auto* status = find(static_cast<QLabel*>(nullptr),
                            QStringLiteral("l") + d + QStringLiteral("CertificateStatus"));
        auto* validTo =
            find(static_cast<QLabel*>(nullptr), QStringLiteral("l") + d + QStringLiteral("ValidTo"));
        auto* warning =
            find(static_cast<QLabel*>(nullptr), QStringLiteral("l") + d + QStringLiteral("ValidToWarning"));
        auto* keyIcon = find(static_cast<QLabel*>(nullptr),
                             QStringLiteral("l") + d + QStringLiteral("PrivateKeyStatusIcon"));
        auto* keyStatus =
            find(static_cast<QLabel*>(nullptr), QStringLiteral("l") + d + QStringLiteral("PrivateKeyStatus"));
        auto* qualified =
            find(static_cast<QCheckBox*>(nullptr), QStringLiteral("cb") + d + QStringLiteral("Qualified"));
        auto* type = find(static_cast<QLabel*>(nullptr), QStringLiteral("l") + d + QStringLiteral("Type"));
        // Shared by the two ways a key can be missing: the early return for a slot without a
        // certificate, and a key lookup that fails.
        const auto showKeyAbsent = [&] {
            SetPixmap(keyIcon, kNok);
            SetText(keyStatus, tr("Not Exists"));
            SetBool(qualified, "setChecked", false);
            SetText(type, tr("?"));
        };

        const bool present = !file->GetCertificate().empty();
        if (present) {
            // An exception while parsing or reading the certificate leaves through the outer
            // handler, so the group is hidden and the slot counts as having no certificate.
            const Certificate certificate(file->GetCertificate());
            SetBool(enabled, "setChecked", true);
            SetPixmap(statusIcon, kOk);
            SetText(status, tr("Exists"));
            SetBool(preview, "setEnabled", true);
            // The certificate gives a two-digit year, and the prefix places it in 2000 to 2099:
            // "270131120000Z" becomes "20270131120000Z", read as 31 January 2027, 12:00:00.
            QDateTime expiry = QDateTime::fromString(
                QStringLiteral("20") + QString::fromStdString(certificate.GetNotAfter()),
                QStringLiteral("yyyyMMddHHmmss'Z'"));
            // The quoted Z is matched as a plain letter, so the parsed time counts as local. This
            // relabels the same clock time as UTC without shifting it; without it the conversion
            // for display and the expiry test would be off by the zone's offset.
            expiry.setTimeSpec(Qt::UTC);
            SetText(validTo, expiry.isValid() ? QLocale().toString(expiry.toLocalTime(), QLocale::ShortFormat)
                                              : QString());
            // Compares in UTC, one calendar month ahead. On 15 March an expiry on 10 April shows
            // the warning and one on 20 April does not; a certificate that has already expired
            // shows it too.
            SetBool(warning, "setVisible",
                    expiry.isValid() && QDateTime::currentDateTimeUtc().addMonths(1) > expiry);
            keyType = QStringLiteral("RSA ") + QString::number(certificate.GetKeyBits());
        } else {
            // Without a certificate the file size decides: at 4 the box is cleared and the key is
            // still looked up below, while at another size the box is set, the key is shown as
            // absent and the method ends.
            SetBool(enabled, "setChecked", file->GetSize() != 4);
            SetPixmap(statusIcon, kNok);
            SetText(status, tr("Not Exists"));
            SetBool(preview, "setEnabled", false);
            SetText(validTo, QString());
            SetBool(warning, "setVisible", false);
            if (file->GetSize() != 4) {
                showKeyAbsent();
                return false;
            }
        }

        // The key has its own handler so that a missing or unreadable key changes the key fields
        // alone; the outer one would hide the whole group.
        try {
            // The key is addressed by the last two characters of the certificate's identifier:
            // "C000C001" gives key "01".
            const auto key = card->GetObject<PrivateKey>(id.right(2).toStdString(), kCacheThenCard);
            if (!key) throw std::runtime_error("no key");
            SetPixmap(keyIcon, kOk);
            SetText(keyStatus, tr("Exists"));
            SetBool(qualified, "setChecked", key->GetByte9E() != 0);
            // The type text comes from the certificate, not from the key object, so it is empty
            // for a key without a certificate.
            SetText(type, keyType);
            // Deletion is offered where the caller allows import and a key was found; a slot
            // holding a key but no certificate qualifies as well.
            if (importEnabled) {
                auto* remove = find(static_cast<QPushButton*>(nullptr),
                                    QStringLiteral("b") + d + QStringLiteral("Delete"));
                SetBool(remove, "setEnabled", true);
                SetBool(remove, "setVisible", true);
            }
        } catch (...) {
            showKeyAbsent();
        }
        return present;
    } catch (...) {
        Call(group, "hide");
        return false;
    }
}

void CardConfigurator::PreviewCertificate(QString id, QString descriptor) {
    (void)id;
    (void)descriptor;
}
