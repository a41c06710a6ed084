// Chip initialisation end to end through a private pcscd: a blank simulated chip is initialised from the
// window and its applet loaded; the chip restarts as the blank national eID applet, which the window takes
// again from the reader as a card of that class. Needs root for the rig; skipped otherwise.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "CardConfigurator.h"
#include "QInitDialog.h"
#include "client/tests/ChipInitSupport.h"
#include "client/tests/ModalBoxes.h"
#include "client/tests/ModalDriver.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "testing/pcscrig/PcscRig.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/RequiredTests.h"
#include "ui_InitDialog.h"

using namespace Orv::Middleware::Client::Testing;

class ChipInitializationPcscdTest : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit()); }

    void BlankChipBecomesABlankNationalEidCard() {
        if (const auto why = Orv::Testing::PcscRig::WhyUnavailable()) ORV_QSKIP_UNLESS_REQUIRED(*why);
        Orv::Testing::PcscRig rig({.profile = "BlankChip"});
        Orv::Middleware::Terminal::Testing::TestKeyFile keys;
        AddChipSecrets(keys, kCardManagerKey);
        QTemporaryDir caps;
        WriteCapFiles(caps.path());
        MessageBoxCloser boxes;
        {
            CardConfigurator window;
            window.SetLanguage("en");
            Orv::Testing::DeliveredSignalSpy finished(&window, &CardConfigurator::TaskFinished);
            window.show();
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 1 && window.currentCard != nullptr, 20000);
            QCOMPARE(QString::fromStdString(window.currentCard->GetTypeName()), QString("OrvEidBaseCard"));
            finished.clear();

            QInitDialog* dialog = window.initDialog;
            WhenShown(dialog, [dialog, &caps] {
                dialog->Form()->leAppletDirectory->setText(caps.path());
                dialog->Form()->bOk->setEnabled(true);
                dialog->Form()->bOk->click();
            });
            window.ui.actionInitializeCard->trigger();
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 1, 60000);
            QCOMPARE(
                finished.at(0),
                (QList<QVariant>{false, QString(), QString("The card has been successfully initialized.")}));
            QThreadPool::globalInstance()->waitForDone(30000);

            // The chip restarted with the national eID card's ATR and is now a card of that class, at the
            // blank applet's first status with its serial number file.
            std::lock_guard<std::recursive_mutex> lock(window.windowMutex);
            const auto card = window.currentCard;
            QVERIFY(card != nullptr);
            QCOMPARE(QString::fromStdString(card->GetAtr()),
                     QString("3BFF1300008131FE450031B9640444ECC17394018082900012"));
            QCOMPARE(QString::fromStdString(card->GetTypeName()), QString("OrvEidCard"));
            Orv::Middleware::Terminal::TransactionScope transaction(card);
            QCOMPARE(int(Orv::Middleware::Terminal::GetAppletStatus(*card)), 1);
            QVERIFY(card->GetSerialNumber().size() == 32);
        }
    }
};

QTEST_MAIN(ChipInitializationPcscdTest)
#include "ChipInitializationPcscdTest.moc"
