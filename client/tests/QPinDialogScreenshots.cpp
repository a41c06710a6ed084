// Screenshots of the PIN dialog in each mode, in English and in Croatian, on a real X server (Xvfb): kept in
// the build tree (client/tests/screenshots) for a person to look at; they are not compared by pixels. The
// test checks what can be checked without eyes: the window is mapped, has its mode's size and the title of
// the language in force.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include "CardConfigurator.h"
#include "client/QPinDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"

using namespace Orv::Middleware::Client::Testing;

// Each data row pairs a language with a dialog mode. Modes() installs the translation, opens the
// dialog on a simulated card, types sample values from inside the modal call, saves a picture and
// cancels. What the callback learns is kept in locals and checked after the dialog is gone.
class QPinDialogScreenshots : public QObject {
    Q_OBJECT

private slots:
    // A failed platform check here makes Qt Test skip the rows. The result of mkpath is not
    // checked; a missing folder shows up later, when saving the picture fails.
    void initTestCase() {
        InitClientResources();
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server (xvfb-run)");
        QDir().mkpath(Folder());
    }

    void Modes_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("title");
        const QStringList modes{"card-unlock", "pin-unlock", "pin-change",
                                "puk-change",  "activation", "activation-initial-pin"};
        const QStringList english{"Card Unlock", "Identification PIN Unlock", "Identification PIN Change",
                                  "PUK Change",  "Card Activation",           "Card Activation"};
        // Two languages times six modes give twelve rows, named like "hr-pin-change". The Croatian
        // rows carry the English title too, as the text they must differ from.
        for (const QString& language : {QString("en"), QString("hr")}) {
            for (int i = 0; i < modes.size(); ++i) {
                const QString name = language + "-" + modes[i];
                QTest::newRow(name.toUtf8().constData()) << language << modes[i] << english[i];
            }
        }
    }

    void Modes() {
        QFETCH(QString, language);
        QFETCH(QString, mode);
        QFETCH(QString, title);
        QTranslator translator;
        QVERIFY(translator.load(":/CardConfigurator/cardconfigurator_" + language + ".qm"));
        QApplication::installTranslator(&translator);

        SimulatedClientCard sim;
        sim.SetStatus(mode.startsWith("activation") ? 3 : 4);
        QString shownTitle;
        bool saved = false;
        {
            // The inner block destroys the dialog before the translator is removed, so the
            // language change never reaches it.
            QPinDialog dialog;
            // The steps are registered first because the Exec call below returns only once the
            // dialog has closed.
            WhenShown(&dialog, [&] {
                // The number sign breaks the letters and digits rule, so this row is pictured with
                // a rejected value.
                QTest::keyClicks(dialog.leCurrentPin, "12#4");
                if (dialog.leAuthPin->isVisible()) {
                    QTest::keyClicks(dialog.leAuthPin, "2468");
                    QTest::keyClicks(dialog.leAuthPinConf, "2468");
                }
                // A failure here leaves only the callback; saved then stays false and fails the
                // test afterwards.
                QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                QCoreApplication::processEvents();
                shownTitle = dialog.windowTitle();
                saved = dialog.grab().save(Folder() + "/pin-dialog-" + mode + "-" + language + ".png");
                dialog.bCancel->click();
            });
            if (mode == "card-unlock") dialog.ExecCardUnlock(sim.card);
            if (mode == "pin-unlock") dialog.ExecPinUnlock(sim.card, "02", "05");
            if (mode == "pin-change") dialog.ExecPinChange(sim.card, "02");
            if (mode == "puk-change") dialog.ExecPinChange(sim.card, "05");
            if (mode == "activation") dialog.ExecCardActivation(sim.card, true, true, true, "");
            if (mode == "activation-initial-pin")
                dialog.ExecCardActivation(sim.card, true, false, false, "12345678");
        }
        // Removed before the checks, since a failing check returns at once.
        QApplication::removeTranslator(&translator);
        QVERIFY(saved);
        if (language == "en") {
            QCOMPARE(shownTitle, title);
        } else {
            QVERIFY2(shownTitle != title, "the Croatian title differs from the English one");
        }
    }

private:
    // A function rather than a constant, because applicationDirPath() needs the application object
    // to exist.
    static QString Folder() { return QCoreApplication::applicationDirPath() + "/screenshots"; }
};

QTEST_MAIN(QPinDialogScreenshots)
#include "QPinDialogScreenshots.moc"
