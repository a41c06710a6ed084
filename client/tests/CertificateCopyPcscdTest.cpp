// The copy of the card's certificates into the user's store as the Signer meets it: the window loads the
// simulated card behind a private pcscd, "Import Certificates" fills a temporary user store, and the key of
// every copied entry is then found through the PKCS#11 module the way the Signer opens it. Needs root for the
// rig; skipped otherwise.
#include <QTemporaryDir>
#include <QTest>

#include "CardConfigurator.h"
#include "ModalBoxes.h"
#include "platform/CertificateStore.h"
#include "platform/SmartCardKeyProvider.h"
#include "testing/pcscrig/PcscRig.h"
#include "testing/support/RequiredTests.h"
#include "testing/support/TestKeyFile.h"

namespace Platform = Orv::Middleware::Platform;

class CertificateCopyPcscdTest : public QObject {
    Q_OBJECT

private slots:
    void CopiedEntriesLeadTheSignerToTheCardsKeys() {
        if (const auto why = Orv::Testing::PcscRig::WhyUnavailable()) ORV_QSKIP_UNLESS_REQUIRED(*why);
        Orv::Testing::PcscRig rig;
        Orv::Middleware::Terminal::Testing::TestKeyFile keys;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Platform::SetThreadStoreRoot(home.path().toStdString());
        struct Revert {
            ~Revert() { Platform::SetThreadStoreRoot(std::nullopt); }
        } revert;
        ModalBoxAnswerer boxes(ModalBoxAnswerer::ClickOk);
        {
            CardConfigurator window;
            window.SetLanguage("en");
            int handled = 0;
            connect(
                &window, &CardConfigurator::TaskFinished, this, [&] { ++handled; }, Qt::QueuedConnection);
            window.show();
            QTRY_COMPARE_WITH_TIMEOUT(handled, 1, 20000);
            QTRY_VERIFY(window.ui.actionImportCertificates->isEnabled());

            window.ui.actionImportCertificates->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(boxes.Seen().size(), 1, 20000);
            QCOMPARE(boxes.Seen()[0].text, QString("The certificates have been successfully imported."));
        }
        auto store = Platform::CertificateStore::OpenCurrentUser("MY");
        QVERIFY(store);
        const auto entries = store->Enumerate();
        QCOMPARE(entries.size(), size_t(2));
        QStringList uris;
        for (const auto& entry : entries) {
            const auto info = store->GetKeyProviderInfo(*entry);
            QVERIFY(info);
            const auto uri = Platform::FindSmartCardKeyUri(ORV_PKCS11_MODULE, *info, entry->GetEncoded());
            QVERIFY2(uri, info->containerName.c_str());
            uris << QString::fromStdString(*uri);
        }
        uris.sort();
        QVERIFY2(uris[0].contains("id=%01") && uris[1].contains("id=%02"), qPrintable(uris.join(' ')));
    }
};

QTEST_MAIN(CertificateCopyPcscdTest)
#include "CertificateCopyPcscdTest.moc"
