// The window against the simulated card behind a private pcscd: the card is found at start and loaded, taken
// out of the reader and put back, as a user would. Needs root for the rig; skipped otherwise.
#include <QTest>
#include <memory>

#include "CardConfigurator.h"
#include "ModalBoxes.h"
#include "QInfoBox.h"
#include "testing/pcscrig/PcscRig.h"
#include "testing/support/RequiredTests.h"
#include "testing/support/TestKeyFile.h"

// One test walks through start, removal and reinsertion in sequence, each stage relying on the
// state the previous one left.
class CardEventsPcscdTest : public QObject {
    Q_OBJECT

private slots:
    void InsertAndRemoveThroughPcscd() {
        // Checked before the rig is constructed; the reason text becomes the skip message.
        if (const auto why = Orv::Testing::PcscRig::WhyUnavailable()) ORV_QSKIP_UNLESS_REQUIRED(*why);
        Orv::Testing::PcscRig rig;
        Orv::Middleware::Terminal::Testing::TestKeyFile keys;
        ModalBoxAnswerer boxes(ModalBoxAnswerer::ClickOk);
        {
            // The inner scope destroys the window while the rig, the keys and the box answerer
            // still exist.
            CardConfigurator window;
            window.SetLanguage("en");
            int handled = 0;
            // Queued, so the counter moves from the event loop after the emission, when slots
            // called directly by the same signal have finished.
            connect(
                &window, &CardConfigurator::TaskFinished, this, [&] { ++handled; }, Qt::QueuedConnection);
            window.show();
            QTRY_COMPARE_WITH_TIMEOUT(handled, 1, 20000);
            QTRY_COMPARE(window.ui.leFirstName->text(), QString("ANA"));
            QCOMPARE(window.ui.lReaderName->text(), QString::fromStdString(rig.ReaderName()));
            QCOMPARE(window.ui.lCardStatusIconText->text(), QString("Activated"));
            QVERIFY(window.ui.lCardSerialNumber->text().endsWith("12345678"));
            // This pointer is used again after removal and reinsertion: the reader keeps its
            // entry, and only the check mark follows the card.
            QAction* entry = window.readerActions.value(QString::fromStdString(rig.ReaderName()));
            QVERIFY(entry != nullptr && entry->isChecked());
            // The entry's second reader holds no card.
            QTRY_VERIFY(window.readerActions.contains(QString::fromStdString(rig.EmptyReaderName())));
            QVERIFY(!window.readerActions.value(QString::fromStdString(rig.EmptyReaderName()))->isEnabled());

            rig.RemoveCard();
            QTRY_VERIFY_WITH_TIMEOUT(window.currentCard == nullptr, 20000);
            QVERIFY(!entry->isChecked());
            QCOMPARE(window.infoBox->text(), QString("Please insert the card into reader"));

            rig.InsertCard();
            // The first load made the count 1 and the removal adds nothing, so 2 marks the reload.
            QTRY_COMPARE_WITH_TIMEOUT(handled, 2, 20000);
            QVERIFY(window.currentCard != nullptr);
            QVERIFY(entry->isChecked());
            QTRY_COMPARE(window.ui.leLastName->text(), QString("HORVAT"));
            // Boxes are answered with OK so that none can block the run, but they are recorded,
            // and the whole sequence must raise none.
            QVERIFY(boxes.Seen().isEmpty());
        }
    }
};

QTEST_MAIN(CardEventsPcscdTest)
#include "CardEventsPcscdTest.moc"
