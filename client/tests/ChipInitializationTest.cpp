// Chip initialisation from the window with a blank simulated chip in the scripted PC/SC: the dialog and its
// directory chooser, Cancel sending nothing, failures reported with the one message and the card's
// transactions balanced, and a whole run leaving the card manager with the four packages and the applet.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <set>

#include "CardConfigurator.h"
#include "QBusyIndicator.h"
#include "QInitDialog.h"
#include "client/tests/ChipInitSupport.h"
#include "client/tests/ModalBoxes.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "ui_InitDialog.h"

using namespace Orv::Middleware::Client::Testing;
using Orv::Middleware::Platform::Testing::PcscFunction;

namespace {

const QString kFailure =
    "<p>Card initialization failed.</p><p>Please try the action again.\nIf the error persist please contact "
    "your "
    "System Administrator.</p>";

struct Window {
    SimulatedClientCard sim{Sim::Profiles::BlankChip()};
    MessageBoxCloser boxes;
    CardConfigurator window;
    Orv::Testing::DeliveredSignalSpy started{&window, &CardConfigurator::TaskStarting};
    Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};
    QTemporaryDir capFolder;

    explicit Window(const std::string& managerKey = kCardManagerKey) {
        AddChipSecrets(sim.keys, managerKey);
        window.SetLanguage("en");
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(window.currentCard != nullptr && finished.size() >= 1, 20000);
        started.clear();
        finished.clear();
        sim.simulated.ClearTrace();
    }
    std::size_t Begun() const { return sim.pcsc.CallCount(PcscFunction::BeginTransaction); }
    std::size_t Ended() const { return sim.pcsc.CallCount(PcscFunction::EndTransaction); }

    // Triggers "Initialize Card" and answers the dialog with the directory (Cancel when empty).
    void Run(const QString& directory) {
        QInitDialog* dialog = window.initDialog;
        WhenShown(dialog, [dialog, directory] {
            if (directory.isEmpty()) {
                dialog->Form()->bCancel->click();
                return;
            }
            dialog->Form()->leAppletDirectory->setText(directory);
            dialog->Form()->bOk->setEnabled(true);
            dialog->Form()->bOk->click();
        });
        window.ui.actionInitializeCard->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 1, 30000);
        QThreadPool::globalInstance()->waitForDone(30000);
    }
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const Sim::TraceEntry& entry : sim.simulated.Trace())
            commands.push_back(Sim::ToHex(entry.command));
        return commands;
    }
};

}  // namespace

class ChipInitializationTest : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit()); }

    void DialogForm() {
        QInitDialog dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QString("Initialize Card"));
        QCOMPARE(dialog.size(), QSize(400, 108));
        QVERIFY(dialog.isModal());
        QVERIFY(!dialog.Form()->leAppletDirectory->isEnabled());
        QVERIFY(dialog.Form()->bBrowseAppletDirectory->maximumWidth() <= 25);
        QVERIFY(!dialog.Form()->bOk->isEnabled());  // no directory yet
        QCOMPARE(dialog.Form()->frameAppletDirectory->frameShape(), QFrame::StyledPanel);
    }

    void BrowsingChoosesAndKeepsTheDirectory() {
        QTemporaryDir first;
        QInitDialog dialog(nullptr);
        QString shownAt;
        // Each step answers the chooser that the browse button opens: pick a directory, or cancel.
        const auto answerChooser = [&](const QString& pick) {
            QTimer::singleShot(0, [&shownAt, pick] {
                QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr);
                auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                shownAt = chooser->directory().absolutePath();
                QCOMPARE(chooser->windowTitle(), QString("Select Applet Directory"));
                if (pick.isEmpty()) {
                    chooser->reject();
                } else {
                    chooser->setDirectory(pick);
                    QMetaObject::invokeMethod(chooser, "accept");
                }
            });
            dialog.BrowseAppletDirectory();
        };
        answerChooser(first.path());
        QCOMPARE(shownAt, QDir::currentPath());
        QCOMPARE(dialog.AppletDirectory(), first.path());
        QVERIFY(dialog.Form()->bOk->isEnabled());
        // A second run starts where the first ended; a cancelled chooser changes nothing.
        answerChooser(QString());
        QCOMPARE(shownAt, first.path());
        QCOMPARE(dialog.AppletDirectory(), first.path());
        QVERIFY(dialog.Form()->bOk->isEnabled());
    }

    void TheSettingGivesTheFirstDirectory() {
        QSettings().setValue("InitializeCard/AppletDirectory", "/opt/applets");
        QInitDialog dialog(nullptr);
        QCOMPARE(dialog.AppletDirectory(), QString("/opt/applets"));
        QVERIFY(dialog.Form()->bOk->isEnabled());
        QSettings().remove("InitializeCard");
    }

    void CancelSendsNothing() {
        Window w;
        w.Run(QString());
        QCOMPARE(w.started.size(), 1);
        QCOMPARE(w.started.at(0).at(0).toString(), QString("Initializing card..."));
        QCOMPARE(w.finished.at(0), (QList<QVariant>{false, QString(), QString()}));
        QVERIFY(w.Commands().empty());
    }

    void AShortCardManagerKeyStopsBeforeAnyCommand() {
        Window w("404142434445464748494A4B4C4D4E");  // 30 hex digits
        WriteCapFiles(w.capFolder.path());
        w.Run(w.capFolder.path());
        QCOMPARE(w.finished.at(0), (QList<QVariant>{true, kFailure, QString()}));
        QVERIFY(w.Commands().empty());
        QCOMPARE(w.Begun(), w.Ended());
    }

    // A CAP file missing from the folder, a folder in its place, or a file that is no CAP file (not a ZIP
    // archive, an archive without a CAP component or without the Header component) is named before anything
    // reaches the card, and the window is enabled again; once the folder holds all four, the same card is
    // initialised.
    void ACapFileThatCannotBeLoadedIsNamedBeforeAnyCommand() {
        Window w;
        const QString util = QDir::toNativeSeparators(w.capFolder.filePath("util.cap"));
        const QString advice =
            " Choose the folder that holds the four CAP files of the applet and initialize the card "
            "again.</p>";
        const QString unreadable =
            "<p>Card initialization failed.</p><p>The applet folder has no readable file " + util + "." +
            advice;
        const QString notLoadable = "<p>Card initialization failed.</p><p>The file " + util +
                                    " of the applet folder is not a CAP file that can be loaded." + advice;
        const auto zip = [](const std::vector<std::pair<std::string, Orv::Testing::ZipBytes>>& entries) {
            return Orv::Testing::Zip(entries, {.deflate = true, .dataDescriptors = true});
        };
        const Orv::Testing::ZipBytes method{0x07, 0x00, 0x02, 0x01, 0x02};
        const struct {
            const char* name;
            std::function<void(const QString& path)> make;
            QString message;
        } cases[] = {
            {"missing", [](const QString&) {}, unreadable},
            {"a folder", [](const QString& path) { QVERIFY(QDir().mkdir(path)); }, unreadable},
            {"text",
             [](const QString& path) {
                 Orv::Testing::WriteBytes(path.toStdString(), {'n', 'o', 't', ' ', 'C', 'A', 'P'});
             },
             notLoadable},
            {"a ZIP archive without CAP components",
             [&](const QString& path) {
                 Orv::Testing::WriteBytes(path.toStdString(),
                                          zip({{"META-INF/MANIFEST.MF", {'M', '\n'}}, {"doc/a.txt", {'a'}}}));
             },
             notLoadable},
            {"a ZIP archive without the Header component",
             [&](const QString& path) {
                 Orv::Testing::WriteBytes(path.toStdString(), zip({{"pkg/javacard/Method.cap", method}}));
             },
             notLoadable},
        };
        for (const auto& c : cases) {
            const QByteArray which(c.name);
            QTemporaryDir folder;
            WriteCapFiles(folder.path(), false);
            c.make(folder.filePath("util.cap"));
            const QString named =
                QString(c.message).replace(util, QDir::toNativeSeparators(folder.filePath("util.cap")));
            const std::size_t begun = w.Begun();
            w.started.clear();
            w.finished.clear();
            w.Run(folder.path());
            QVERIFY2(w.finished.size() == 1, which);
            QVERIFY2(w.finished.at(0) == (QList<QVariant>{true, named, QString()}),
                     which + ": " + w.finished.at(0).at(1).toString().toUtf8());
            QVERIFY2(w.Commands().empty(), which);
            QVERIFY2(w.Begun() == begun, which);
            QTRY_VERIFY2_WITH_TIMEOUT(w.window.isEnabled() && !w.window.busyIndicator->isBusy(), which,
                                      20000);
        }

        WriteCapFiles(w.capFolder.path());
        w.finished.clear();
        w.Run(w.capFolder.path());
        QCOMPARE(w.finished.at(0),
                 (QList<QVariant>{false, QString(), QString("The card has been successfully initialized.")}));
        QCOMPARE(w.sim.Status(), 1);
        // The view's reload of the new card ends before the window goes.
        QTRY_VERIFY_WITH_TIMEOUT(w.finished.size() >= 2, 20000);
        QThreadPool::globalInstance()->waitForDone(30000);
    }

    void AWholeRunInstallsTheApplet() {
        Window w;
        WriteCapFiles(w.capFolder.path());
        const std::shared_ptr<Orv::Middleware::Terminal::Card> before = w.window.currentCard;
        w.Run(w.capFolder.path());
        QCOMPARE(w.finished.at(0),
                 (QList<QVariant>{false, QString(), QString("The card has been successfully initialized.")}));
        // The chip took the card-manager key three times, loaded the four packages (the applet's in several
        // blocks), installed the applet and, after the last reconnection, is the blank applet of its family.
        std::vector<std::string> keyWrites, loads, installs;
        for (const std::string& command : w.Commands()) {
            if (command.rfind("C0D6", 0) == 0 && command.size() == 4 * 2 + 2 + 32 + 2)
                keyWrites.push_back(command);
            if (command.rfind("80E8", 0) == 0) loads.push_back(command.substr(0, 8));
            if (command.rfind("80E6", 0) == 0) installs.push_back(command.substr(0, 8));
        }
        QCOMPARE(keyWrites.size(), std::size_t{3});
        for (const std::string& write : keyWrites) QVERIFY(write.find(kCardManagerKey) != std::string::npos);
        QCOMPARE(installs,
                 (std::vector<std::string>{"80E60200", "80E60200", "80E60200", "80E60200", "80E60C00"}));
        QCOMPARE(std::count_if(loads.begin(), loads.end(),
                               [](const std::string& l) { return l.substr(4, 2) == "80"; }),
                 4);
        // iasecc.cap (about 1700 bytes) in seven blocks of 255 bytes, numbered 00 to 06.
        QCOMPARE(std::vector<std::string>(loads.end() - 7, loads.end()),
                 (std::vector<std::string>{"80E80000", "80E80001", "80E80002", "80E80003", "80E80004",
                                           "80E80005", "80E88006"}));
        QCOMPARE(QString::fromStdString(w.sim.simulated.Profile().name), QString("BlankOrvEidCard"));
        QCOMPARE(w.sim.Status(), 1);
        // Every card command ran inside a transaction, and every transaction ended.
        QCOMPARE(w.Begun(), w.Ended());
        // The card was taken again from the reader, and the view asked to reload it.
        QVERIFY(w.window.currentCard != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(w.started.size() >= 2, 20000);
        QCOMPARE(w.started.at(1).at(0).toString(), QString("Loading Data..."));
        (void)before;
    }

    // The worker takes the restarted chip anew from the reader while the window keeps reading its card: the
    // window's thread alone replaces it (ThreadSanitizer runs this program), with the card the worker took.
    void TheWindowTakesTheNewCardFromTheWorker() {
        Window w;
        WriteCapFiles(w.capFolder.path());
        const std::shared_ptr<Orv::Middleware::Terminal::Card> before = w.window.currentCard;
        QInitDialog* dialog = w.window.initDialog;
        WhenShown(dialog, [dialog, &w] {
            dialog->Form()->leAppletDirectory->setText(w.capFolder.path());
            dialog->Form()->bOk->setEnabled(true);
            dialog->Form()->bOk->click();
        });
        w.window.ui.actionInitializeCard->trigger();
        std::set<std::string> seen;
        QElapsedTimer clock;
        clock.start();
        while (w.finished.size() < 1 && clock.elapsed() < 30000) {
            if (const auto card = w.window.currentCard) seen.insert(card->GetTypeName());
            QTest::qWait(1);
        }
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QCOMPARE(w.finished.at(0).at(0).toBool(), false);
        // The window's card is the one the reader gives for the restarted chip.
        QCOMPARE(w.window.currentCard, w.window.cardContext.GetReader(SimulatedReader)->GetCard());
        (void)before;
        QVERIFY(!seen.empty());
    }

    // A run that fails at any command (refused, the card reset, the card pulled out and put back) leaves a
    // chip that a second run initialises: what the first run loaded is deleted before the packages load.
    void EveryFailedRunCanBeRunAgain() {
        const QString success = "The card has been successfully initialized.";
        std::size_t commands = 0;  // those of a whole run, up to the final STORE DATA
        {
            Window w;
            WriteCapFiles(w.capFolder.path());
            w.Run(w.capFolder.path());
            QCOMPARE(w.finished.at(0).at(2).toString(), success);
            const std::vector<std::string> sent = w.Commands();
            const auto storeData = std::find_if(sent.begin(), sent.end(),
                                                [](const std::string& c) { return c.rfind("80E2", 0) == 0; });
            QVERIFY(storeData != sent.end());
            commands = static_cast<std::size_t>(storeData - sent.begin()) + 1;
        }
        enum class Fault { Refused, Reset, Removed };
        const std::pair<Fault, const char*> faults[] = {
            {Fault::Refused, "refused"}, {Fault::Reset, "reset"}, {Fault::Removed, "removed"}};
        for (const auto& [fault, name] : faults) {
            for (std::size_t n = 1; n <= commands; ++n) {
                const QByteArray which =
                    QByteArray(name) + " at command " + QByteArray::number(static_cast<qulonglong>(n));
                Window w;
                WriteCapFiles(w.capFolder.path());
                if (fault == Fault::Refused) w.sim.simulated.AnswerAt(n, 0x6F00);
                if (fault == Fault::Reset) w.sim.simulated.ResetAt(n);
                if (fault == Fault::Removed) w.sim.simulated.RemoveAt(n);
                w.Run(w.capFolder.path());
                // A reset or removal can hit a command the card layer sends again on its own; such a run
                // ends well.
                const bool failed = w.finished.at(0).at(0).toBool();
                QVERIFY2(failed || fault != Fault::Refused, which);
                if (failed) QVERIFY2(w.finished.at(0) == (QList<QVariant>{true, kFailure, QString()}), which);
                if (fault != Fault::Removed) QVERIFY2(w.Begun() == w.Ended(), which);
                if (fault == Fault::Removed) {
                    // Put back, the card is taken again by the window (and its loading ends, as it can).
                    w.finished.clear();
                    w.sim.simulated.Insert();
                    Sim::InsertSimulatedCard(w.sim.pcsc, SimulatedReader, w.sim.simulated);
                    QTRY_VERIFY2_WITH_TIMEOUT(w.window.currentCard != nullptr && w.finished.size() >= 1,
                                              which, 20000);
                    QThreadPool::globalInstance()->waitForDone(30000);
                }
                if (!failed) {
                    QVERIFY2(w.sim.simulated.Profile().name == "BlankOrvEidCard", which);
                    continue;
                }
                w.started.clear();
                w.finished.clear();
                w.Run(w.capFolder.path());
                QVERIFY2(w.finished.at(0) == (QList<QVariant>{false, QString(), success}), which);
                QVERIFY2(w.sim.simulated.Profile().name == "BlankOrvEidCard", which);
            }
        }
    }
};

QTEST_MAIN(ChipInitializationTest)
#include "ChipInitializationTest.moc"
