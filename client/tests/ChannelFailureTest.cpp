// The window's operations that open a secure channel, with the simulated card failing the channel's first
// command (GET CHALLENGE refused): each ends its PC/SC transaction before it reports, and none is left open
// afterwards. The type-5 channels go through the test card-management service.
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

constexpr int kWait = 20000;

// Unscoped, so a row's value goes through the table's int column and is compared directly with the
// fetched int.
enum Operation { Load, PinChange, CardUnlock, Lock, Personalize };

// Types the values into the PIN dialog a slot opens and presses OK.
void AcceptPinDialog() {
    // The timer has to be running before the slot is called, because the modal dialog holds up the
    // caller while its own event loop fires the timer. It has no parent and deletes itself once
    // the dialog is found.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll] {
        auto* dialog = qobject_cast<QPinDialog*>(QApplication::activeModalWidget());
        if (!dialog || !IsUp(dialog)) return;
        poll->stop();
        poll->deleteLater();
        QTest::keyClicks(dialog->leCurrentPin, "11112222");
        // One helper serves both the PIN change and the card unlock, so the new-PIN fields are
        // filled only if the dialog shows them.
        for (QLineEdit* field : {dialog->leAuthPin, dialog->leAuthPinConf})
            if (field->isVisible()) QTest::keyClicks(field, "24682468");
        dialog->bOk->click();
        // A dialog that stays up after OK is cancelled; otherwise the slot that opened it would
        // not return.
        if (dialog->isVisible()) dialog->bCancel->click();
    });
    poll->start(5);
}

}  // namespace

class ChannelFailureTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TestCardManagementService::Instance(); }

    void NoTransactionOutlivesAChannelThatFailsToOpen_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("status");
        QTest::newRow("load") << int(Load) << 4;
        QTest::newRow("PIN change") << int(PinChange) << 4;
        QTest::newRow("card unlock") << int(CardUnlock) << 5;
        QTest::newRow("card lock") << int(Lock) << 4;
        QTest::newRow("personalization") << int(Personalize) << 2;
    }
    void NoTransactionOutlivesAChannelThatFailsToOpen() {
        QFETCH(int, operation);
        QFETCH(int, status);
        SimulatedClientCard sim;
        // The card and the window get the same status, so the window's view agrees with the card
        // when the operation starts.
        sim.SetStatus(static_cast<std::uint8_t>(status));
        CardConfigurator window;
        window.currentCard = sim.card;
        window.appletStatus = status;
        window.hasAuthPin = window.hasPuk = true;
        Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};
        // Begins minus ends: 2 begun and 1 ended gives 1 still open. The casts keep the difference
        // signed.
        const auto open = [&] {
            return static_cast<long>(sim.pcsc.CallCount(PcscFunction::BeginTransaction)) -
                   static_cast<long>(sim.pcsc.CallCount(PcscFunction::EndTransaction));
        };
        // -1 means no finish has been seen yet. It is atomic because the direct connection below
        // runs in whichever thread emits the signal.
        std::atomic<long> openAtFinish{-1};
        QObject::connect(
            &window, &CardConfigurator::TaskFinished, &window,
            [&] {
                // Only the first finish is sampled, during the emission itself; a queued slot
                // would run later and could miss a transaction ended after the report.
                if (openAtFinish < 0) openAtFinish = open();
            },
            Qt::DirectConnection);
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) {
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            return yes ? yes : box->button(QMessageBox::Ok);
        };
        sim.simulated.AnswerIns(0x84, 0x6985);

        if (operation == Load) window.LoadData(SimulatedReader);
        if (operation == PinChange || operation == CardUnlock) AcceptPinDialog();
        if (operation == PinChange) window.ChangePin("02");
        if (operation == CardUnlock) window.UnlockCard();
        if (operation == Lock) window.LockCard();
        if (operation == Personalize) window.PersonalizeCard();

        // The workers only post to this thread, never wait for it: joining them here is safe.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(kWait));
        // Joined workers may have left queued signals, so the event loop has to run until they are
        // delivered.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1 && window.isEnabled(), kWait);
        // Without this check, an operation that never began a transaction would pass with 0 minus
        // 0.
        QVERIFY2(sim.pcsc.CallCount(PcscFunction::BeginTransaction) > 0, "the operation reached the card");
        QVERIFY2(sim.simulated.Trace().size() > 0 && sim.Status() == status, "the channel stopped the work");
        // This also fails if the value is still -1, that is, if no finish was sampled.
        QCOMPARE(openAtFinish.load(), 0L);
        QCOMPARE(open(), 0L);
    }
};

QTEST_MAIN(ChannelFailureTest)
#include "ChannelFailureTest.moc"
