// The PIN dialog's OK handlers against the simulated card through the scripted PC/SC: what reaches the card,
// what the holder is told (texts as they stand), whether the dialog stays open for another try or closes, and
// the card afterwards. Card unlock goes through the test card-management service on 127.0.0.1; the test that
// stops the service runs last (the settings are read once per process).
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "CardConfigurator.h"
#include "client/QPinDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"

using namespace Orv::Middleware::Client::Testing;
namespace Sim = Orv::CardSim;

namespace {

// Each test prepares a simulated card, lets Press() run one dialog with typed values, and compares
// the message boxes, the dialog's result and the card's state afterwards. Press() receives two
// functions, one that runs the dialog and one that fills its fields, so the steps around the OK
// button are the same for PIN change, unlock and activation. The expected error boxes come from
// ErrorText(), with this general advice as the detail when the cause is not a wrong PIN or PUK.
// Cards and dialogs are new for each run, while the card-management service is shared by the
// process.
const QString GeneralAdvice =
    "Please try the action again.\nIf the error persist please contact your System Administrator.";

// The detail goes in unchanged, so the line breaks in the expected texts stay plain newlines
// inside the paragraph.
QString ErrorText(const QString& heading, const QString& detail) {
    return "<p>" + heading + "</p><p>" + detail + "</p>";
}

// Sends key events and does not set the text directly, so the field's input rules and signals act
// as they do for a person typing.
void Type(QLineEdit* field, const QString& text) { QTest::keyClicks(field, text); }

// Whether a command with that INS went to the card protected.
bool SentProtected(const Sim::SimulatedCard& card, std::uint8_t ins) {
    // An entry without an unwrapped command is skipped, so the same instruction sent in the clear
    // does not count.
    for (const auto& entry : card.Trace())
        if (entry.unwrapped && entry.unwrapped->ins == ins) return true;
    return false;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The test that stops the service therefore has
// to stay the last one.
class QPinDialogCardTest : public QObject {
    Q_OBJECT

private:
    // Fills the fields, presses OK once and, when the dialog is still open afterwards, checks it is enabled
    // with the fields as they were and cancels it.
    struct Pressed {
        // Stands until the dialog returns its own result. The tests expect 1 when the handler
        // closed the dialog and 0 when it was cancelled after staying open.
        int result = -1;
        std::vector<ShownBox> boxes;
        bool stayedOpen = false;
        bool enabledAfter = false;
        QString currentAfter;
    };

    // The steps are registered before exec() because exec() does not return until the dialog
    // closes. The catcher has to live throughout the run, as it collects the boxes that the
    // handler opens.
    Pressed Press(QPinDialog& dialog, const std::function<int()>& exec, const std::function<void()>& fill) {
        Pressed pressed;
        MessageBoxCatcher catcher;
        WhenShown(&dialog, [&] {
            fill();
            // When the typed values leave OK disabled, the dialog is closed here, as exec() would
            // otherwise wait for ever. No box is recorded then, so tests that expect one fail at
            // their count.
            if (!dialog.bOk->isEnabled()) return dialog.reject();
            // click() returns only after the handler has finished, so the visibility read next
            // already shows its decision.
            dialog.bOk->click();
            pressed.stayedOpen = dialog.isVisible();
            if (pressed.stayedOpen) {
                pressed.enabledAfter = dialog.isEnabled();
                pressed.currentAfter = dialog.leCurrentPin->text();
                // Ends exec() after a refusal. The fields and the enabled state are read before
                // this, while the dialog is still open.
                dialog.bCancel->click();
            }
        });
        pressed.result = exec();
        pressed.boxes = catcher.boxes;
        return pressed;
    }

private slots:
    void initTestCase() { InitClientResources(); }

    // The PIN named changes, and only that one.
    void ChangePinWithTheRightValue_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("replacement");
        QTest::newRow("authentication PIN") << "02" << Sim::Profiles::kDefaultPin02 << "24682468";
        QTest::newRow("signature PIN") << "01" << Sim::Profiles::kDefaultPin01 << "8642";
    }
    void ChangePinWithTheRightValue() {
        QFETCH(QString, id);
        QFETCH(QString, current);
        QFETCH(QString, replacement);
        SimulatedClientCard sim;
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecPinChange(sim.card, id.toStdString()); },
            [&] {
                Type(dialog.leCurrentPin, current);
                Type(dialog.leAuthPin, replacement);
                Type(dialog.leAuthPinConf, replacement);
            });
        QCOMPARE(p.result, 1);
        // QCOMPARE leaves the test on a mismatch, so the first box is read only when it exists.
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(p.boxes[0].title, QString("Information"));
        QCOMPARE(p.boxes[0].text, QString("The PIN has been changed successfully."));
        QVERIFY2(!p.boxes[0].parentEnabled, "the dialog stays disabled while it closes");
        // Chooses which of the two PINs must hold the new value. The other one must still have its
        // default, which catches a change made to the wrong reference.
        const bool signature = id == "01";
        QCOMPARE(sim.PinValue(0x01),
                 signature ? replacement.toStdString() : std::string(Sim::Profiles::kDefaultPin01));
        QCOMPARE(sim.PinValue(0x02),
                 signature ? std::string(Sim::Profiles::kDefaultPin02) : replacement.toStdString());
        QVERIFY2(SentProtected(sim.simulated, 0x24), "CHANGE REFERENCE DATA went over the type-4 channel");
        // The secure channel must not stay open on the card once the dialog is done.
        QCOMPARE(sim.card->GetSecureChannelType(), Orv::Middleware::Terminal::SecureChannelType::None);
    }

    void ChangePinWithAWrongValue_data() {
        QTest::addColumn<int>("triesBefore");
        QTest::addColumn<int>("shownTries");
        QTest::addColumn<bool>("closes");
        // A wrong value costs one try: 3 becomes 2 and the holder may try again, 1 becomes 0 and
        // the dialog closes because no further try could succeed.
        QTest::newRow("2 tries left") << 3 << 2 << false;
        QTest::newRow("last try") << 1 << 0 << true;
    }
    void ChangePinWithAWrongValue() {
        QFETCH(int, triesBefore);
        QFETCH(int, shownTries);
        QFETCH(bool, closes);
        SimulatedClientCard sim;
        sim.SetTries(0x02, static_cast<std::uint8_t>(triesBefore));
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecPinChange(sim.card, "02"); },
            [&] {
                Type(dialog.leCurrentPin, "11112222");
                Type(dialog.leAuthPin, "24682468");
                Type(dialog.leAuthPinConf, "24682468");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(p.boxes[0].title, QString("Error"));
        QCOMPARE(
            p.boxes[0].text,
            ErrorText("Change of PIN failed.",
                      QString("The current PIN value is not correct.\nRemaining %1 tries.").arg(shownTries)));
        QVERIFY(!p.boxes[0].parentEnabled);
        QCOMPARE(p.stayedOpen, !closes);
        // Closing after the last try gives 1, the same result as a successful change, so a caller
        // cannot read success from it. The 0 comes from the cancel in Press().
        QCOMPARE(p.result, closes ? 1 : 0);
        if (!closes) {
            QVERIFY(p.enabledAfter);
            QCOMPARE(p.currentAfter, QString("11112222"));
        }
        QCOMPARE(sim.Tries(0x02), shownTries);
        QCOMPARE(sim.PinValue(0x02), std::string(Sim::Profiles::kDefaultPin02));
    }

    // Reference 05 changes the wording from PIN to PUK in both the heading and the detail. The
    // card starts with 3 tries, so 2 remain.
    void ChangePukWithAWrongValue() {
        SimulatedClientCard sim;
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecPinChange(sim.card, "05"); },
            [&] {
                Type(dialog.leCurrentPin, "11112222");
                Type(dialog.leAuthPin, "24682468");
                Type(dialog.leAuthPinConf, "24682468");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, ErrorText("Change of PUK failed.",
                                            "The current PUK value is not correct.\nRemaining 2 tries."));
        QVERIFY(p.stayedOpen);
    }

    void UnlockPin_data() {
        QTest::addColumn<QString>("puk");
        QTest::addColumn<bool>("unlocks");
        QTest::newRow("wrong PUK") << "11112222" << false;
        QTest::newRow("right PUK") << DefaultPuk << true;
    }
    void UnlockPin() {
        QFETCH(QString, puk);
        QFETCH(bool, unlocks);
        SimulatedClientCard sim;
        // PIN 01 starts blocked, so 3 tries afterwards can only come from the unlock.
        sim.SetTries(0x01, 0);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecPinUnlock(sim.card, "01", "05"); },
            [&] {
                Type(dialog.leCurrentPin, puk);
                Type(dialog.leAuthPin, "9753");
                Type(dialog.leAuthPinConf, "9753");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        if (unlocks) {
            QCOMPARE(p.boxes[0].text, QString("The PIN has been unlocked successfully."));
            QCOMPARE(p.result, 1);
            QCOMPARE(sim.Tries(0x01), 3);
            QCOMPARE(sim.PinValue(0x01), std::string("9753"));
        } else {
            QCOMPARE(p.boxes[0].text,
                     ErrorText("PIN unlock failed.", "The PUK value is not correct.\nRemaining 2 tries."));
            QVERIFY(p.stayedOpen);
            QCOMPARE(sim.Tries(0x01), 0);
            // The wrong value is charged to the PUK, 3 to 2, while the blocked PIN keeps its 0
            // tries and its old value.
            QCOMPARE(sim.Tries(0x05), 2);
            QCOMPARE(sim.PinValue(0x01), std::string(Sim::Profiles::kDefaultPin01));
        }
    }

    void ActivationSetsTheFillerForHiddenRows() {
        SimulatedClientCard sim;
        sim.SetStatus(3);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardActivation(sim.card, true, false, false, ""); },
            [&] {
                Type(dialog.leCurrentPin, "12345678");
                Type(dialog.leAuthPin, "13572468");
                Type(dialog.leAuthPinConf, "13572468");
            });
        QCOMPARE(p.result, 1);
        QVERIFY2(p.boxes.empty(), "accepted silently");
        QCOMPARE(sim.PinValue(0x02), std::string("13572468"));
        // The signature and PUK rows are hidden, so both values on the card are replaced by eight
        // fillers.
        QCOMPARE(sim.PinValue(0x01), std::string(8, '#'));
        QCOMPARE(sim.PinValue(0x05), std::string(8, '#'));
        QCOMPARE(sim.Status(), 4);
    }

    void ActivationWithEveryRow() {
        SimulatedClientCard sim;
        sim.SetStatus(3);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardActivation(sim.card, true, true, true, "12345678"); },
            [&] {
                Type(dialog.leAuthPin, "13572468");
                Type(dialog.leAuthPinConf, "13572468");
                Type(dialog.leSignPin, "9753");
                Type(dialog.leSignPinConf, "9753");
                Type(dialog.lePuk, "55667788");
                Type(dialog.lePukConf, "55667788");
            });
        QCOMPARE(p.result, 1);
        QCOMPARE(sim.PinValue(0x01), std::string("9753"));
        QCOMPARE(sim.PinValue(0x05), std::string("55667788"));
        QCOMPARE(sim.Status(), 4);
    }

    void ActivationWithAWrongInitialPin() {
        SimulatedClientCard sim;
        sim.SetStatus(3);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardActivation(sim.card, true, false, false, ""); },
            [&] {
                Type(dialog.leCurrentPin, "11112222");
                Type(dialog.leAuthPin, "13572468");
                Type(dialog.leAuthPinConf, "13572468");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, ErrorText("Card activation failed.",
                                            "The initial PIN value is not correct.\nRemaining 2 tries."));
        QVERIFY(p.stayedOpen);
        QVERIFY(p.enabledAfter);
        // The refused initial PIN stops the activation before the status changes, so the holder
        // can correct it and press OK again.
        QCOMPARE(sim.Status(), 3);
    }

    void ActivationOnTheLastTryLocksTheCard() {
        SimulatedClientCard sim;
        sim.SetStatus(3);
        sim.SetTries(0x02, 1);
        // Attribute 2 makes all three PINs blockable. Without it the lock that follows the last
        // try would have nothing to present.
        sim.SetPinAttribute(0x01, 2);
        sim.SetPinAttribute(0x02, 2);
        sim.SetPinAttribute(0x05, 2);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardActivation(sim.card, true, false, false, ""); },
            [&] {
                Type(dialog.leCurrentPin, "11112222");
                Type(dialog.leAuthPin, "13572468");
                Type(dialog.leAuthPinConf, "13572468");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(
            p.boxes[0].text,
            ErrorText("Card activation failed.",
                      "The initial PIN value is not correct.\nYou have reached maximum tries limit. The card "
                      "will be locked."));
        QCOMPARE(p.result, 1);
        // PIN 01 still had its 3 tries when the lock began, so it gets 3 + 1 presentations, and
        // PIN 05 likewise.
        QCOMPARE(sim.verifies[0x01], 4);
        QCOMPARE(sim.verifies[0x02], 2);  // the wrong initial PIN, then one presentation at RemTries 0
        QCOMPARE(sim.verifies[0x05], 4);
        QCOMPARE(sim.Tries(0x01), 0);
        QCOMPARE(sim.Tries(0x05), 0);
        QCOMPARE(sim.Status(), 5);
        QCOMPARE(sim.card->GetSecureChannelType(), Orv::Middleware::Terminal::SecureChannelType::None);
    }

    // The new PIN 02 is already on the card when setting the signature PIN is refused. The holder
    // sees no count of tries, as no PIN was wrong, and the initial PIN works again for the next
    // attempt.
    void ActivationThatFailsPartWayGivesTheInitialPinBack() {
        SimulatedClientCard sim;
        sim.SetStatus(3);
        // Refuses RESET RETRY COUNTER, the command that sets the signature PIN.
        sim.answerIns[0x2C] = 0x6A80;
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardActivation(sim.card, true, true, false, "12345678"); },
            [&] {
                Type(dialog.leAuthPin, "13572468");
                Type(dialog.leAuthPinConf, "13572468");
                Type(dialog.leSignPin, "9753");
                Type(dialog.leSignPinConf, "9753");
            });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, ErrorText("Card activation failed.", GeneralAdvice));
        QVERIFY(p.stayedOpen);
        QCOMPARE(sim.PinValue(0x02), std::string("12345678"));
        QCOMPARE(sim.Status(), 3);
    }

    void UnlockCardThroughTheService() {
        // Called for its effect only: the service has to exist before the dialog asks for it.
        TestCardManagementService::Instance();
        SimulatedClientCard sim;
        sim.SetStatus(5);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardUnlock(sim.card); },
            [&] { Type(dialog.leCurrentPin, "97531357"); });
        QCOMPARE(p.result, 1);
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, QString("The card has been successfully unlocked."));
        // Unlocking leads to status 3 and not 4: the card still has to be activated, with the PIN
        // just set as its initial value.
        QCOMPARE(sim.Status(), 3);
        QCOMPARE(sim.PinValue(0x02), std::string("97531357"));
    }

    void UnlockCardWhoseStatusDoesNotFollowIsReportedAndRestored() {
        TestCardManagementService::Instance();
        SimulatedClientCard sim;
        sim.SetStatus(5);
        // What is refused is the PUT DATA with the new PIN. By then the card has left status 5, so
        // finding 5 below shows that it was put back.
        sim.answerIns[0xDB] = 0x6A80;
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardUnlock(sim.card); },
            [&] { Type(dialog.leCurrentPin, "97531357"); });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, ErrorText("Card unlock failed.", GeneralAdvice));
        QVERIFY(p.stayedOpen);
        QCOMPARE(sim.Status(), 5);
    }

    void UnlockCardWithoutTheService() {
        // The service stays stopped for the rest of the process, so a test that needs it cannot
        // follow this one.
        TestCardManagementService::Instance().Stop();
        SimulatedClientCard sim;
        sim.SetStatus(5);
        QPinDialog dialog;
        const Pressed p = Press(
            dialog, [&] { return dialog.ExecCardUnlock(sim.card); },
            [&] { Type(dialog.leCurrentPin, "97531357"); });
        QCOMPARE(p.boxes.size(), size_t(1));
        QCOMPARE(p.boxes[0].text, ErrorText("Card unlock failed.", GeneralAdvice));
        QVERIFY(p.stayedOpen);
        QCOMPARE(sim.Status(), 5);
        QCOMPARE(sim.PinValue(0x02), std::string(Sim::Profiles::kDefaultPin02));
        // Compares the two counts with each other and not with a fixed number: however many
        // transactions were begun before the failure, each must have been ended, or the card would
        // stay held.
        QCOMPARE(sim.pcsc.CallCount(Orv::Middleware::Platform::Testing::PcscFunction::BeginTransaction),
                 sim.pcsc.CallCount(Orv::Middleware::Platform::Testing::PcscFunction::EndTransaction));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the definition.
QTEST_MAIN(QPinDialogCardTest)
#include "QPinDialogCardTest.moc"
