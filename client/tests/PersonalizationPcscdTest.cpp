// Personalization as the user meets it, through a private pcscd: a blank simulated corporate card (status 1)
// is found by the window, a job file is imported in the dialog, "Personalize Card" configures and
// personalizes it (status 3), and the window then loads the card with the job's identity data and
// certificates. The administrator channel reaches its keys through the test card-management service, whose
// key set the job writes onto the card. Needs root for the rig; skipped otherwise.
#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "CardConfigurator.h"
#include "client/QPersoDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/TestCardManagementService.h"
#include "terminal/card/File.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/pcscrig/PcscRig.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/RequiredTests.h"

using namespace Orv::Middleware::Client::Testing;
using namespace Orv::Middleware::Terminal;
namespace Sim = Orv::CardSim;

namespace {

Sim::Bytes PngPicture() {
    QImage image(60, 80, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Sim::Bytes(bytes.begin(), bytes.end());
}

bool HasFinished(const Orv::Testing::DeliveredSignalSpy& spy, const QString& additionalInfo) {
    for (const QList<QVariant>& call : spy)
        if (call.at(2).toString() == additionalInfo) return true;
    return false;
}

}  // namespace

class PersonalizationPcscdTest : public QObject {
    Q_OBJECT

private slots:
    void BlankCardIsPersonalizedFromAJobAndLoads() {
        if (const auto why = Orv::Testing::PcscRig::WhyUnavailable()) ORV_QSKIP_UNLESS_REQUIRED(*why);
        Orv::Testing::PcscRigOptions options;
        options.profile = "BlankTovCorporateCard";
        Orv::Testing::PcscRig rig(options);
        Testing::TestKeyFile keys;
        keys.Write(Testing::TestDeploymentKeys(), 0600);
        // The service holds no card actions for the new card.
        TestCardManagementService::Instance().Service().getCardAction = [](const std::string&, int) {
            return Orv::Middleware::Cas::Testing::ServiceCardAction{};
        };
        InstallConfigurationScripts();

        // The job: holder data, picture, both certificates with their keys, the holder PIN, and the
        // administrator key set that the card-management service holds.
        const auto authentication = Sim::TestCredentials::Authentication();
        const auto signature = Sim::TestCredentials::Signature();
        Testing::TestChipData job = Testing::FullOrvEidJob(*authentication, *signature, *signature, "771155");
        job.certificates.pop_back();  // no CA certificate on this card
        for (auto& [element, value] : job.texts)
            if (element == "BirthDate") value = "1980-02-14";
        job.picture = PngPicture();
        const auto admin = Sim::TestKeys::Pair("DevAdmin/CardManagement");
        job.symmetricKeys = {Testing::TestChipData::SymmetricKey("3", admin.ke, admin.km)};
        QTemporaryDir folder;
        const QString jobPath = folder.filePath("job.xml");
        {
            QFile file(jobPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(job.Xml()));
        }

        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) -> QAbstractButton* {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) return yes;
            return box->button(QMessageBox::Ok);
        };
        CardConfigurator window;
        window.SetLanguage("en");
        Orv::Testing::DeliveredSignalSpy finished(&window, &CardConfigurator::TaskFinished);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, 30000);

        QTRY_COMPARE_WITH_TIMEOUT(window.ui.lCardStatusIconText->text(), QString("Not Configured"), 10000);
        QTRY_VERIFY(window.ui.actionImportData->isEnabled());

        QPersoDialog* dialog = window.persoDialog;
        auto* poll = new QTimer(dialog);
        connect(poll, &QTimer::timeout, dialog, [&] {
            if (!dialog->isVisible() || QApplication::activeModalWidget() != dialog) return;
            poll->stop();
            dialog->askFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
                return jobPath;
            };
            dialog->bBrowse->click();
            dialog->table->setCurrentCell(0, 0);
            dialog->bOk->click();
        });
        poll->start(5);
        window.ui.actionImportData->trigger();
        QCOMPARE(window.ui.leFirstName->text(), QString("ANA"));
        QCOMPARE(window.ui.leLastName->text(), QString("HORVAT"));
        QVERIFY(window.ui.actionPersonalizeCard->isEnabled());

        const int before = finished.count();
        window.ui.actionPersonalizeCard->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() > before, 120000);
        QCOMPARE(
            finished.at(before),
            (QList<QVariant>{false, QString(), QString("The card has been successfully personalized.")}));
        // The window reloads the card as it now is. The reload's worker posts each widget update to the
        // window; every one is waited for, as a card event may start one more reload, which clears the view
        // first.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() > before + 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.lCardStatusIconText->text(), QString("Not Activated"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.leFirstName->text(), QString("ANA"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.leLastName->text(), QString("HORVAT"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.leOib->text(), QString("12345678903"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.leBirthDate->text(),
                                  QLocale().toString(QDate(1980, 2, 14), QLocale::ShortFormat), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.lAuthCertCertificateStatus->text(), QString("Exists"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.ui.lSignCertCertificateStatus->text(), QString("Exists"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(window.isEnabled(), 30000);
        const CacheFlags cached = CacheFlags::FromCache | CacheFlags::FromCard;
        QCOMPARE(window.currentCard->GetObject<FileCertificate>("C000C001", cached)->GetCertificate(),
                 authentication->certificate);
        QCOMPARE(window.currentCard->GetObject<FileCertificate>("C000C002", cached)->GetCertificate(),
                 signature->certificate);
        // One question, one success message, and nothing else.
        QCOMPARE(boxes.boxes.size(), std::size_t(2));
        QCOMPARE(boxes.boxes[0].title, QString("Confirm Personalization"));
        QCOMPARE(boxes.boxes[1].text, QString("The card has been successfully personalized."));
        QVERIFY(HasFinished(finished, "The card has been successfully personalized."));
    }
};

QTEST_MAIN(PersonalizationPcscdTest)
#include "PersonalizationPcscdTest.moc"
