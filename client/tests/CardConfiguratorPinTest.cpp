// The main window's PIN operations and card lock with the simulated card as the current card: the task
// texts, the dialog each slot opens, Cancel ending the task without card work, the refresh after an accepted
// dialog inside a transaction that always ends, and the card lock reporting its one outcome only after its
// transaction has ended. The card lock opens a type-5 channel through the test card-management service; the
// test that stops the service runs last.
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <atomic>

#include "CardConfigurator.h"
#include "client/QPinDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"
#include "testing/support/DeliveredSignalSpy.h"

using namespace Orv::Middleware::Client::Testing;
using Orv::Middleware::Platform::Testing::PcscFunction;

namespace {

// Closing part of the failure text that the lock test expects when no PIN can be blocked; the line
// break inside it is compared literally.
const QString GeneralAdvice =
    "Please try the action again.\nIf the error persist please contact your System Administrator.";

// The window's PIN dialog, once it is the active modal window.
QPinDialog* OpenPinDialog() { return qobject_cast<QPinDialog*>(QApplication::activeModalWidget()); }

// Runs steps on the PIN dialog a slot opens; cancels it when the steps leave it open.
void OnPinDialog(const std::function<void(QPinDialog&)>& steps) {
    // Allocated on the heap without a parent because this function returns before the slot opens
    // its dialog. The timer then fires inside the dialog's own event loop, runs the copied steps
    // once and deletes itself.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, steps] {
        QPinDialog* dialog = OpenPinDialog();
        if (!dialog || !IsUp(dialog)) return;
        // Stopped before the steps run: a click in them can open a nested event loop, where a
        // further tick would find the dialog again and repeat the steps.
        poll->stop();
        poll->deleteLater();
        steps(*dialog);
        // Without this, steps that leave the dialog open would keep the slot blocked in it and the
        // test would hang.
        if (dialog->isVisible()) dialog->bCancel->click();
    });
    poll->start(5);
}

// Member order matters: the simulated card is built before the window and outlives it, and the
// spies, which need the window's address, are destroyed first.
struct Window {
    SimulatedClientCard sim;
    CardConfigurator window;
    Orv::Testing::DeliveredSignalSpy started{&window, &CardConfigurator::TaskStarting};
    Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};

    // Sets the card directly, so the slots find a current card without any reader event.
    Window() { window.currentCard = sim.card; }
    // Counts calls since the simulation was built. Begun equal to Ended means no transaction is
    // left open.
    std::size_t Begun() const { return sim.pcsc.CallCount(PcscFunction::BeginTransaction); }
    std::size_t Ended() const { return sim.pcsc.CallCount(PcscFunction::EndTransaction); }
};

}  // namespace

// Each test builds its own Window, so call counts, tries and PIN attributes start fresh; only the
// card-management service is shared between tests.
class CardConfiguratorPinTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TestCardManagementService::Instance(); }

    // The slot number selects the call in the test's if chain: 0, 1 and 2 change PINs 02, 01 and
    // 05, 3 unlocks PIN 02 with 05, and 4 unlocks the card. A new row needs a matching branch
    // there.
    void CancelEndsTheTaskWithoutCardWork_data() {
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("busyText");
        QTest::addColumn<QString>("title");
        QTest::newRow("ChangePin 02") << 0 << "Changing PIN..."
                                      << "Identification PIN Change";
        QTest::newRow("ChangePin 01") << 1 << "Changing PIN..."
                                      << "Signature PIN Change";
        QTest::newRow("ChangePin 05") << 2 << "Changing PUK..."
                                      << "PUK Change";
        QTest::newRow("UnlockPin") << 3 << "Unlocking PIN..."
                                   << "Identification PIN Unlock";
        QTest::newRow("UnlockCard") << 4 << "Unlocking card..."
                                    << "Card Unlock";
    }
    void CancelEndsTheTaskWithoutCardWork() {
        QFETCH(int, slot);
        QFETCH(QString, busyText);
        QFETCH(QString, title);
        Window w;
        const std::size_t begun = w.Begun();
        // Drops commands sent while the window was set up, so the loop at the end judges just
        // those of the slot.
        w.sim.simulated.ClearTrace();
        QString shownTitle;
        bool dialogEnabled = false;
        // Title and enabled state are copied while the dialog is up, since it is gone when the
        // slot returns. The steps type a full value but press nothing, so the helper cancels:
        // typed digits alone must not reach the card.
        OnPinDialog([&](QPinDialog& dialog) {
            shownTitle = dialog.windowTitle();
            dialogEnabled = dialog.isEnabled() && dialog.leCurrentPin->isEnabled();
            QTest::keyClicks(dialog.leCurrentPin, "12345678");
        });
        if (slot == 0) w.window.ChangePin("02");
        if (slot == 1) w.window.ChangePin("01");
        if (slot == 2) w.window.ChangePin("05");
        if (slot == 3) w.window.UnlockPin("02", "05");
        if (slot == 4) w.window.UnlockCard();
        QCOMPARE(w.started.count(), 1);
        QCOMPARE(w.started[0][0].toString(), busyText);
        QCOMPARE(shownTitle, title);
        QVERIFY2(dialogEnabled, "the holder can type while the window is busy");
        QCOMPARE(w.finished.count(), 1);
        // The arguments are an error flag, the error text and the success text. Cancelling is
        // neither outcome, so the flag is false and both texts are empty.
        QCOMPARE(w.finished[0], (QList<QVariant>{false, QString(), QString()}));
        QCOMPARE(w.Begun(), begun);
        // Only the PINs' rules were read (GET DATA, for the row checks); no channel, no PIN command.
        for (const auto& entry : w.sim.simulated.Trace()) {
            // Guards the index below; the second byte of a command is its instruction code.
            QVERIFY(entry.command.size() > 1);
            QCOMPARE(int(entry.command[1]), 0xCB);
        }
        QVERIFY(w.window.isEnabled());
    }

    void AcceptedChangeRefreshesInsideATransactionThatEnds() {
        Window w;
        // With one try left, the wrong value 11112222 takes the counter from 1 to 0, which gives
        // the "Remaining 0 tries" text and the 0 read back below. The new PIN is typed identically
        // twice, so the current PIN is the one wrong entry.
        w.sim.SetTries(0x02, 1);
        MessageBoxCatcher boxes;
        OnPinDialog([&](QPinDialog& dialog) {
            QTest::keyClicks(dialog.leCurrentPin, "11112222");
            QTest::keyClicks(dialog.leAuthPin, "24682468");
            QTest::keyClicks(dialog.leAuthPinConf, "24682468");
            dialog.bOk->click();
        });
        w.window.ChangePin("02");
        // The failure is shown in one box while the dialog is handled. TaskFinished then carries
        // no text, so it is not reported a second time.
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].text, QString("<p>Change of PIN failed.</p><p>The current PIN value is not "
                                              "correct.\nRemaining 0 tries.</p>"));
        QCOMPARE(w.sim.Tries(0x02), 0);
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0], (QList<QVariant>{false, QString(), QString()}));
        QCOMPARE(w.Begun(), std::size_t(2));  // the handler's, then the refresh's
        QCOMPARE(w.Ended(), w.Begun());
    }

    void LockCardAskedNoDoesNothing() {
        Window w;
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) { return box->button(QMessageBox::No); };
        w.window.LockCard();
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Question);
        QCOMPARE(boxes.boxes[0].title, QString("Confirm Card Locking"));
        QCOMPARE(boxes.boxes[0].text, QString("Are you sure you want to lock the card?"));
        // A worker started by mistake would deliver its signals late. Joining the pool and then
        // processing events lets them arrive, so the zero count below means something.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(w.started.count(), 0);
        QVERIFY(w.sim.simulated.Trace().empty());
    }

    void LockCardReportsOneOutcomeAfterTheTransactionEnded_data() {
        QTest::addColumn<bool>("blockable");
        QTest::addColumn<bool>("locks");
        QTest::newRow("PINs 01, 02 and 05 blockable") << true << true;
        QTest::newRow("no blockable PIN") << false << false;
    }
    void LockCardReportsOneOutcomeAfterTheTransactionEnded() {
        QFETCH(bool, blockable);
        QFETCH(bool, locks);
        Window w;
        if (blockable) {
            w.sim.SetPinAttribute(0x01, 2);
            w.sim.SetPinAttribute(0x02, 2);
            w.sim.SetPinAttribute(0x05, 2);
        }
        // Starts at -1 so that a signal that never fires cannot pass for the expected 0.
        std::atomic<long> openAtFinish{-1};
        // The direct connection runs the lambda on the emitting thread at the moment of emission,
        // hence the atomic. A queued one would count later, when a transaction still open at
        // emission could have ended. With 2 begun and 1 ended it would store 1; the casts keep the
        // difference signed.
        QObject::connect(
            &w.window, &CardConfigurator::TaskFinished, &w.window,
            [&] { openAtFinish = static_cast<long>(w.Begun()) - static_cast<long>(w.Ended()); },
            Qt::DirectConnection);
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) { return box->button(QMessageBox::Yes); };
        w.window.LockCard();
        // The worker only posts to the GUI thread, never waits for it: joining it here is safe. The spies
        // count its signals once they reach this thread.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        // The outcome reaches this thread through the event loop, so the signal, the re-enabled
        // window and the second box are awaited together. The wait accepts one or more signals;
        // the exact count is checked afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(w.finished.count() >= 1 && w.window.isEnabled() && boxes.boxes.size() == 2,
                                 20000);
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.started.count(), 1);
        QCOMPARE(w.started[0][0].toString(), QString("Locking card..."));
        QCOMPARE(openAtFinish.load(), 0L);
        if (locks) {
            QCOMPARE(w.finished[0],
                     (QList<QVariant>{false, QString(), QString("The card has been successfully locked.")}));
            // Comparing the whole map demands exactly four verifications for each of the three
            // PINs, 12 in all, and none for any other reference.
            QCOMPARE(w.sim.verifies, (std::map<int, int>{{0x01, 4}, {0x02, 4}, {0x05, 4}}));
            QCOMPARE(w.sim.Status(), 5);
        } else {
            QCOMPARE(
                w.finished[0],
                (QList<QVariant>{true, "<p>Card lock failed.</p><p>" + GeneralAdvice + "</p>", QString()}));
            QVERIFY(w.sim.verifies.empty());
        }
        // The confirmation, then the window's own box with the outcome.
        QCOMPARE(boxes.boxes.size(), size_t(2));
        QCOMPARE(boxes.boxes[1].icon, locks ? QMessageBox::Information : QMessageBox::Critical);
    }

    // Test functions run in declaration order, so this one has to stay last: it stops the shared
    // service and nothing here starts it again.
    void ZzLockCardWithoutTheServiceTouchesNoPin() {
        TestCardManagementService::Instance().Stop();
        Window w;
        // One PIN is made blockable so that the absence of verifications comes from the stopped
        // service and not from having nothing to block.
        w.sim.SetPinAttribute(0x02, 2);
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) { return box->button(QMessageBox::Yes); };
        w.window.LockCard();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QTRY_VERIFY_WITH_TIMEOUT(w.finished.count() >= 1 && w.window.isEnabled() && boxes.boxes.size() == 2,
                                 20000);
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0][0].toBool(), true);
        QVERIFY(w.sim.verifies.empty());
        // A failed lock must also close each transaction it opened.
        QCOMPARE(w.Ended(), w.Begun());
    }
};

QTEST_MAIN(CardConfiguratorPinTest)
#include "CardConfiguratorPinTest.moc"
