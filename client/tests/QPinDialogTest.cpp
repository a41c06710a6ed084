// The PIN dialog as the holder meets it: each mode's title, labels and rows, and the checks of every row
// while typing (lengths, difference from the current value and its cascade, confirmation, letters and
// digits, the OK gate), on the simulated card's PINs. Nothing here presses OK.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "CardConfigurator.h"
#include "client/QPinDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"

using namespace Orv::Middleware::Client::Testing;
namespace Sim = Orv::CardSim;

namespace {

// The data tables carry these values as int and the tests cast or compare them back. A PUK change
// has no value of its own: it is PinChange with the id "05".
enum Mode { CardUnlock, PinUnlock, PinChange, Activation };

// Runs a mode of a fresh dialog, hands the open dialog to the steps, then cancels it.
int RunMode(SimulatedClientCard& sim, Mode mode, const std::string& id,
            const std::function<void(QPinDialog&)>& steps, bool hasSign = true, bool hasPuk = true,
            const std::string& initialPin = {}) {
    // The steps run inside the Exec call below, so they must be registered before it. A failing
    // check in the steps returns from the steps alone, and the cancel after them still closes the
    // dialog and lets Exec return. The visibility test covers steps that have already closed it.
    QPinDialog dialog;
    WhenShown(&dialog, [&] {
        steps(dialog);
        if (dialog.isVisible()) dialog.bCancel->click();
    });
    // The id matters for PinUnlock and PinChange only; hasSign, hasPuk and initialPin matter for
    // Activation only. The result is whatever the mode's Exec call returns.
    switch (mode) {
        case CardUnlock:
            return dialog.ExecCardUnlock(sim.card);
        case PinUnlock:
            return dialog.ExecPinUnlock(sim.card, id, "05");
        case PinChange:
            return dialog.ExecPinChange(sim.card, id);
        case Activation:
            return dialog.ExecCardActivation(sim.card, true, hasSign, hasPuk, initialPin);
    }
    return -1;
}

// Sends key events one character at a time, so the dialog's checks run as they do for a holder.
// The field is not cleared first: the text goes in at the cursor, and an empty text sends no
// event.
void Type(QLineEdit* field, const QString& text) { QTest::keyClicks(field, text); }

}  // namespace

class QPinDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { InitClientResources(); }

    // Each row breaks one rule at most, so a wrong icon points to a single check. The letters in
    // "failing" are case-sensitive: m is the minimum and M the maximum.
    void RuleTable_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>(
            "failing");  // rules that fail: m(inimum) M(aximum) d(ifferent) c(onfirmed) l(etters)
        QTest::newRow("2 characters") << "1111"
                                      << "12"
                                      << "12"
                                      << "m";
        // The ninth character has to reach the field for this row to work: the dialog reports a
        // value that is too long instead of cutting it to eight.
        QTest::newRow("9 characters") << "1111"
                                      << "123456789"
                                      << "123456789"
                                      << "M";
        QTest::newRow("4 characters") << "1111"
                                      << "1234"
                                      << "1234"
                                      << "";
        QTest::newRow("8 characters") << "1111"
                                      << "Ab3d5f7h"
                                      << "Ab3d5f7h"
                                      << "";
        QTest::newRow("number sign") << "1111"
                                     << "12#4"
                                     << "12#4"
                                     << "l";
        QTest::newRow("blank") << "1111"
                               << "12 45"
                               << "12 45"
                               << "l";
        // An empty value breaks the minimum alone: it differs from 1111, equals its empty
        // confirmation and holds no forbidden character.
        QTest::newRow("empty") << "1111"
                               << ""
                               << ""
                               << "m";
        // Both texts have six valid characters and differ only in the case of the first letter, so
        // the comparison has to respect case.
        QTest::newRow("confirmation in other case") << "1111"
                                                    << "Abc123"
                                                    << "abc123"
                                                    << "c";
        QTest::newRow("same as current") << "1234"
                                         << "1234"
                                         << "1234"
                                         << "d";
    }
    void RuleTable() {
        QFETCH(QString, current);
        QFETCH(QString, value);
        QFETCH(QString, confirmation);
        QFETCH(QString, failing);
        SimulatedClientCard sim;
        // The current value is typed first and is valid in every row, so its status must stay OK
        // whatever the new value does. For the new value, each icon is compared in both
        // directions: it shows the failure picture exactly when its letter is listed. For "12#4"
        // that means the letters and digits icon alone fails, the row status is not OK and the OK
        // button stays disabled.
        RunMode(sim, PinChange, "02", [&](QPinDialog& d) {
            Type(d.leCurrentPin, current);
            Type(d.leAuthPin, value);
            Type(d.leAuthPinConf, confirmation);
            if (value.isEmpty()) {  // the group describes the row checked last: check the empty row
                Type(d.leAuthPin, "x");
                QTest::keyClick(d.leAuthPin, Qt::Key_Backspace);
            }
            QCOMPARE(d.lMinimum->text(), QString("Must contain at least 4 characters"));
            QCOMPARE(d.lMaximum->text(), QString("Must contain maximum 8 characters"));
            QVERIFY(d.lMinimum->isVisible() && d.lMaximum->isVisible() && !d.lExact->isVisible());
            QVERIFY(d.lDifferent->isVisible() && d.lConfirmed->isVisible());
            QCOMPARE(Shows(d.lMinimumIcon, NokPicture), failing.contains('m'));
            QCOMPARE(Shows(d.lMaximumIcon, NokPicture), failing.contains('M'));
            QCOMPARE(Shows(d.lDifferentIcon, NokPicture), failing.contains('d'));
            QCOMPARE(Shows(d.lConfirmedIcon, NokPicture), failing.contains('c'));
            QCOMPARE(Shows(d.lCodingIcon, NokPicture), failing.contains('l'));
            QCOMPARE(Shows(d.lAuthPinStatus, OkPicture), failing.isEmpty());
            QVERIFY(Shows(d.lCurrentPinStatus, OkPicture));
            QCOMPARE(d.bOk->isEnabled(), failing.isEmpty());
        });
    }

    // The "at least" rule stands in its row, beside its icon, with room for its whole text, as the other
    // rules.
    void MinimumRuleFillsItsRow() {
        SimulatedClientCard sim;
        RunMode(sim, PinChange, "02", [&](QPinDialog& d) {
            // One character is enough to make the new value's row the one being described, which
            // brings up the minimum rule.
            Type(d.leAuthPin, "1");
            QVERIFY(d.lMinimum->isVisible());
            // The layout may settle only after further events, so this comparison is retried until
            // it holds or times out. The plain comparisons after it rely on that wait.
            QTRY_COMPARE(d.lMinimum->geometry().center().y(), d.lMinimumIcon->geometry().center().y());
            QCOMPARE(d.lMinimum->height(), d.lMaximum->height());  // laid out as the other rules are
            // A label at least as wide as its size hint shows its text uncut; the next two checks
            // keep it left of its icon and above the maximum rule.
            QVERIFY(d.lMinimum->width() >= d.lMinimum->sizeHint().width());
            QVERIFY(d.lMinimum->geometry().right() < d.lMinimumIcon->geometry().left());
            QVERIFY(d.lMinimum->geometry().bottom() < d.lMaximum->geometry().top());
        });
    }

    void ExactLengthRule() {
        SimulatedClientCard sim;
        // The PIN has to be set up before the dialog opens on the card. With these settings the
        // dialog replaces the minimum and maximum texts by one exact-length text.
        sim.simulated.Profile().securityObjects.AddPin(0x02, {"1234567890", 3, 10, 12});
        RunMode(sim, PinChange, "02", [&](QPinDialog& d) {
            Type(d.leCurrentPin, "1234567890");
            // Ten characters pass here although the text names 12, so the length check accepts
            // more than the number it displays.
            Type(d.leAuthPin, "abcdefghij");
            Type(d.leAuthPinConf, "abcdefghij");
            QVERIFY(d.lExact->isVisible());
            QCOMPARE(d.lExact->text(), QString("Must contain exact 12 characters"));
            QVERIFY(!d.lMinimum->isVisible() && !d.lMaximum->isVisible() && !d.lMaximumIcon->isVisible());
            // The exact rule has no icon of its own: the minimum rule's icon shows its result,
            // while the maximum's icon is hidden.
            QVERIFY(Shows(d.lMinimumIcon, OkPicture));
            QVERIFY(d.bOk->isEnabled());
            // Typing appends, so both fields now hold the same eleven characters. They still match
            // and are still letters, which leaves the length as the only reason to fail.
            Type(d.leAuthPin, "k");
            Type(d.leAuthPinConf, "k");
            QVERIFY(Shows(d.lMinimumIcon, NokPicture));
            QVERIFY(!d.bOk->isEnabled());
        });
    }

    void DeletingTheBadCharacterPassesAgain() {
        SimulatedClientCard sim;
        RunMode(sim, CardUnlock, {}, [&](QPinDialog& d) {
            Type(d.leCurrentPin, "12#4");
            QVERIFY(Shows(d.lCodingIcon, NokPicture));
            QVERIFY(!d.bOk->isEnabled());
            // The cursor stands after the 4. One step left puts it behind the number sign, so
            // Backspace removes that character and leaves "124". This edits the middle of the
            // text, so the check must look at the whole value again and not just at the last
            // character typed.
            QTest::keyClick(d.leCurrentPin, Qt::Key_Left);
            QTest::keyClick(d.leCurrentPin, Qt::Key_Backspace);
            QCOMPARE(d.leCurrentPin->text(), QString("124"));
            QVERIFY(Shows(d.lCodingIcon, OkPicture));
        });
    }

    void ANewCurrentValueChecksTheNewValuesAgain() {
        SimulatedClientCard sim;
        RunMode(sim, PinChange, "02", [&](QPinDialog& d) {
            // The new value equals the current one and is rejected for that alone, as it is
            // confirmed and has a valid length and characters.
            Type(d.leCurrentPin, "1234");
            Type(d.leAuthPin, "1234");
            Type(d.leAuthPinConf, "1234");
            QVERIFY(Shows(d.lAuthPinStatus, NokPicture));
            QVERIFY(!d.bOk->isEnabled());
            // The current value becomes 1235 while the new fields are left untouched. The new row
            // must turn OK by itself, which shows that editing the current value also checks the
            // rows that depend on it.
            QTest::keyClick(d.leCurrentPin, Qt::Key_Backspace);
            Type(d.leCurrentPin, "5");
            QVERIFY(Shows(d.lAuthPinStatus, OkPicture));
            QVERIFY(Shows(d.lCurrentPinStatus, OkPicture));
            QVERIFY(d.bOk->isEnabled());
            // Although the new row was checked again, the rule group must keep describing the row
            // being edited, and the current value has no difference rule.
            QVERIFY2(!d.lDifferent->isVisible(), "the rule texts are the current row's");
        });
    }

    // In an unlock the first row holds the PUK, not the old PIN, so a new PIN equal to it is
    // accepted. The same eight digits go into all three fields to show that equality blocks
    // nothing here.
    void UnlockModesHaveNoDifferenceRule() {
        SimulatedClientCard sim;
        RunMode(sim, PinUnlock, "02", [&](QPinDialog& d) {
            Type(d.leCurrentPin, "87654321");
            Type(d.leAuthPin, "87654321");
            Type(d.leAuthPinConf, "87654321");
            QVERIFY(!d.lDifferent->isVisible() && !d.lDifferentIcon->isVisible());
            QVERIFY(Shows(d.lAuthPinStatus, OkPicture));
            QVERIFY(d.bOk->isEnabled());
        });
    }

    // This mode shows a single value without a confirmation, so four valid characters in the first
    // row are enough to enable OK.
    void CardUnlockNeedsOneValidValue() {
        SimulatedClientCard sim;
        RunMode(sim, CardUnlock, {}, [&](QPinDialog& d) {
            QVERIFY2(!d.bOk->isEnabled(), "the focused empty field was checked on opening");
            QVERIFY(!d.lConfirmed->isVisible());
            Type(d.leCurrentPin, "2468");
            QVERIFY(d.bOk->isEnabled());
        });
    }

    // In "rows" a lower-case letter stands for a row's field and the capital for its line; an
    // empty string means only the first row is shown. The label texts are compared even where
    // their row is hidden, which is why the card unlock row lists authentication texts as well.
    void Modes_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("withSignAndPuk");
        QTest::addColumn<QStringList>("texts");  // title, row 0, authentication row, its confirmation
        QTest::addColumn<QString>("rows");  // shown rows: a(uthentication) s(ignature) p(uk) and their lines
        QTest::newRow("card unlock") << int(CardUnlock) << ""
                                     << "OrvEidCard" << false
                                     << QStringList{"Card Unlock", "New PIN", "Authentication PIN",
                                                    "PIN Confirmation"}
                                     << "";
        QTest::newRow("signature PIN unlock")
            << int(PinUnlock) << "01"
            << "OrvEidCard" << false
            << QStringList{"Signature PIN Unlock", "PUK", "New PIN", "PIN Confirmation"} << "aA";
        // For this profile the unlock title says Identification, while the change of the same PIN
        // further down says User. The two titles are chosen separately, so a change to one does
        // not carry over to the other.
        QTest::newRow("identification PIN unlock")
            << int(PinUnlock) << "02"
            << "NalCorporateCard" << false
            << QStringList{"Identification PIN Unlock", "PUK", "New PIN", "PIN Confirmation"} << "aA";
        QTest::newRow("signature PIN change")
            << int(PinChange) << "01"
            << "OrvEidCard" << false
            << QStringList{"Signature PIN Change", "Current PIN", "New PIN", "PIN Confirmation"} << "aA";
        // The id "02" is the same as in the next row; the card profile alone decides between
        // Identification and User in the title.
        QTest::newRow("identification PIN change")
            << int(PinChange) << "02"
            << "TovCorporateCard" << false
            << QStringList{"Identification PIN Change", "Current PIN", "New PIN", "PIN Confirmation"} << "aA";
        QTest::newRow("user PIN change")
            << int(PinChange) << "02"
            << "NalCorporateCard" << false
            << QStringList{"User PIN Change", "Current PIN", "New PIN", "PIN Confirmation"} << "aA";
        QTest::newRow("admin PIN change")
            << int(PinChange) << "03"
            << "OrvEidCard" << false
            << QStringList{"Admin PIN Change", "Current PIN", "New PIN", "PIN Confirmation"} << "aA";
        // The id "05" changes the labels along with the title: all three rows name the PUK instead
        // of the PIN.
        QTest::newRow("PUK change") << int(PinChange) << "05"
                                    << "OrvEidCard" << false
                                    << QStringList{"PUK Change", "Current PUK", "New PUK", "PUK Confirmation"}
                                    << "aA";
        // The only row that asks for signature and PUK rows, so it is the one that expects all
        // three groups of fields and lines.
        QTest::newRow("activation") << int(Activation) << ""
                                    << "OrvEidCard" << true
                                    << QStringList{"Card Activation", "Initial PIN", "Identification PIN",
                                                   "PIN Confirmation"}
                                    << "aAsSpP";
        // Without the signature and PUK rows, activation shows the first row and one new PIN,
        // which this profile calls User PIN.
        QTest::newRow("activation of a user PIN only")
            << int(Activation) << ""
            << "OrvEidHealthCard" << false
            << QStringList{"Card Activation", "Initial PIN", "User PIN", "PIN Confirmation"} << "aA";
    }
    void Modes() {
        QFETCH(int, mode);
        QFETCH(QString, id);
        QFETCH(QString, profile);
        QFETCH(bool, withSignAndPuk);
        QFETCH(QStringList, texts);
        QFETCH(QString, rows);
        // The result of Find is dereferenced directly, so a profile name in the table must be one
        // that it knows.
        SimulatedClientCard sim(*Sim::Profiles::Find(profile.toStdString()));
        // Added to each card before the dialog opens; the admin PIN change row uses this PIN.
        sim.simulated.Profile().securityObjects.AddPin(0x03, {"11112222"});
        RunMode(
            sim, static_cast<Mode>(mode), id.toStdString(),
            [&](QPinDialog& d) {
                QCOMPARE(d.windowTitle(), texts[0]);
                QCOMPARE(d.lCurrentPin->text(), texts[1]);
                QCOMPARE(d.lAuthPin->text(), texts[2]);
                QCOMPARE(d.lAuthPinConf->text(), texts[3]);
                QVERIFY(d.leCurrentPin->isVisible() && d.leCurrentPin->isEnabled());
                QCOMPARE(d.leAuthPin->isVisible(), rows.contains('a'));
                QCOMPARE(d.leAuthPinConf->isVisible(), rows.contains('a'));
                QCOMPARE(d.lAuthPinStatus->isVisible(), rows.contains('a'));
                QCOMPARE(d.lAuthPinLine->isVisible(), rows.contains('A') || mode == Activation);
                QCOMPARE(d.leSignPin->isVisible(), rows.contains('s'));
                QCOMPARE(d.lSignPinLine->isVisible(), rows.contains('S'));
                QCOMPARE(d.lePuk->isVisible(), rows.contains('p'));
                QCOMPARE(d.lPukLine->isVisible(), rows.contains('P'));
                // No mode in the table shows the admin row, not even a full activation.
                QVERIFY(!d.leAdminPin->isVisible() && !d.lAdminPinLine->isVisible());
                // The echo mode is checked for hidden fields too, so a row cannot appear with
                // readable text in another mode.
                for (QLineEdit* field : {d.leCurrentPin, d.leAuthPin, d.leSignPin, d.lePuk})
                    QCOMPARE(field->echoMode(), QLineEdit::Password);
                // Nothing has been typed yet, so OK must be disabled in every mode, including
                // those with a single row.
                QVERIFY(!d.bOk->isEnabled());
            },
            withSignAndPuk, withSignAndPuk);
    }

    void ActivationWithAnInitialPin() {
        SimulatedClientCard sim;
        RunMode(
            sim, Activation, {},
            [&](QPinDialog& d) {
                // A given initial PIN is filled in, locked and already checked when the dialog
                // opens, without any typing.
                QVERIFY(!d.leCurrentPin->isEnabled());
                QCOMPARE(d.leCurrentPin->text(), QString("12345678"));
                QVERIFY(Shows(d.lCurrentPinStatus, OkPicture));
                QVERIFY(!d.bOk->isEnabled());
                Type(d.leAuthPin, "13572468");
                Type(d.leAuthPinConf, "13572468");
                // The authentication PIN is complete, but this activation also asks for a
                // signature PIN, and its empty row holds OK back until both of its fields are
                // filled. No PUK is requested, so its row plays no part.
                QVERIFY(!d.bOk->isEnabled());
                Type(d.leSignPin, "9753");
                Type(d.leSignPinConf, "9753");
                QVERIFY(d.bOk->isEnabled());
            },
            true, false, "12345678");
    }

    void AnInitialPinThatFailsTheRulesKeepsOkDisabled() {
        SimulatedClientCard sim;
        RunMode(
            sim, Activation, {},
            [&](QPinDialog& d) {
                // The given value has two characters and fails the rules on opening. The new PIN
                // typed next is valid and confirmed, and no other row is requested, so the first
                // row alone keeps OK disabled.
                QVERIFY(Shows(d.lCurrentPinStatus, NokPicture));
                Type(d.leAuthPin, "13572468");
                Type(d.leAuthPinConf, "13572468");
                QVERIFY(!d.bOk->isEnabled());
            },
            false, false, "12");
    }

    void CancelEscapeAndCloseSendNothing_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("how");  // 0 Cancel, 1 Escape, 2 the window's close button
        QTest::newRow("PIN change, Cancel") << int(PinChange) << 0;
        QTest::newRow("PIN change, Escape") << int(PinChange) << 1;
        QTest::newRow("PIN change, close") << int(PinChange) << 2;
        QTest::newRow("PIN unlock, Cancel") << int(PinUnlock) << 0;
        QTest::newRow("card unlock, Escape") << int(CardUnlock) << 1;
        QTest::newRow("activation, Cancel") << int(Activation) << 0;
        QTest::newRow("activation, close") << int(Activation) << 2;
    }
    void CancelEscapeAndCloseSendNothing() {
        QFETCH(int, mode);
        QFETCH(int, how);
        SimulatedClientCard sim;
        // The card's status is set to suit the mode, and the same expression is used after closing
        // to show that the status has not changed. Keep the two in step.
        sim.SetStatus(mode == Activation ? 3 : mode == CardUnlock ? 5 : 4);
        // Taken before the dialog exists, so the comparison at the end covers opening, typing and
        // closing, and leaves out transactions from setting up the card.
        const auto transactions =
            sim.pcsc.CallCount(Orv::Middleware::Platform::Testing::PcscFunction::BeginTransaction);
        // Built here instead of through RunMode, because the result and the fields are read after
        // the dialog has closed.
        QPinDialog dialog;
        WhenShown(&dialog, [&] {
            Type(dialog.leCurrentPin, "12345678");
            // Card unlock has no second row, so there only the first value is typed.
            if (dialog.leAuthPin->isVisible()) {
                Type(dialog.leAuthPin, "87654321");
                Type(dialog.leAuthPinConf, "87654321");
            }
            // Cleared after the typing and just before the dialog is dismissed, so the trace
            // checked later holds only what dismissing it sends to the card.
            sim.simulated.ClearTrace();
            if (how == 0) dialog.bCancel->click();
            if (how == 1) QTest::keyClick(&dialog, Qt::Key_Escape);
            if (how == 2) dialog.close();
        });
        // Starts at -1 so that a mode matching none of the branches fails the comparison with 0.
        int result = -1;
        if (mode == PinChange) result = dialog.ExecPinChange(sim.card, "02");
        if (mode == PinUnlock) result = dialog.ExecPinUnlock(sim.card, "02", "05");
        if (mode == CardUnlock) result = dialog.ExecCardUnlock(sim.card);
        if (mode == Activation) result = dialog.ExecCardActivation(sim.card, true, false, false, "");
        // Zero is QDialog::Rejected. Cancel, Escape and the close button must all end in it, both
        // as the value returned by Exec and as the dialog's stored result.
        QCOMPARE(result, 0);
        QCOMPARE(dialog.result(), 0);
        QVERIFY(sim.simulated.Trace().empty());
        QCOMPARE(sim.pcsc.CallCount(Orv::Middleware::Platform::Testing::PcscFunction::BeginTransaction),
                 transactions);
        QCOMPARE(sim.Status(), mode == Activation ? 3 : mode == CardUnlock ? 5 : 4);
        // The dialog object outlives its closing, so typed PINs would stay in its fields unless
        // the dialog empties them.
        QVERIFY2(dialog.leCurrentPin->text().isEmpty() && dialog.leAuthPin->text().isEmpty(),
                 "typed values are not kept");
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(QPinDialogTest)
#include "QPinDialogTest.moc"
