// The main window's frame: the program's command line, the form's objects and initial states, the task
// protocol, the language switch, Confirm, the resource tree, the translations and the secure-channel helpers.
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextStream>
#include <QToolButton>
#include <QTranslator>
#include <algorithm>
#include <memory>

#include "CardConfigurator.h"
#include "FormInventory.h"
#include "ModalBoxes.h"
#include "QBusyIndicator.h"
#include "QInfoBox.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/TerminalException.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

using namespace Orv::Middleware;
using Platform::Testing::FakePcsc;
using Platform::Testing::PcscFunction;

namespace {

// The same name goes to the fake when the reader is added and the card inserted, and to the
// context when the reader is looked up, so the two sides have to agree on it.
constexpr const char* kReader = "Reader 0";

// The class the inventory expects for an object name.
QString ExpectedClass(const QString& name) {
    // The tests run from special to general, and the first match wins, so their order matters. The
    // exact names "menu" and "tabRoot" have to come before the prefixes "menu" and "tab", or the
    // menu bar would be expected to be a QMenu and the tab widget a plain QWidget.
    if (name == "menu") return "QMenuBar";
    if (name == "statusBar") return "QStatusBar";
    if (name == "tabRoot") return "QTabWidget";
    if (name == "widgetRoot" || name.startsWith("tab")) return "QWidget";
    if (name == "groupBoxBasic" || name.startsWith("gb")) return "QGroupBox";
    if (name.startsWith("action")) return "QAction";
    if (name.startsWith("menu")) return "QMenu";
    if (name.startsWith("horizontalLayout")) return "QHBoxLayout";
    if (name.startsWith("verticalLayout")) return "QVBoxLayout";
    if (name.startsWith("formLayout")) return "QFormLayout";
    if (name.startsWith("grid")) return "QGridLayout";
    // "line" has to be tested before the one-letter prefix "l" below, which would otherwise make a
    // QLabel of a separator line. For the same reason "le" stands before "l".
    if (name.startsWith("frame") || name.startsWith("line")) return "QFrame";
    if (name.startsWith("le")) return "QLineEdit";
    if (name.startsWith("sb")) return "QSpinBox";
    // Two classes share this prefix, and the ending decides between them: "cbPukCoding" is a combo
    // box, while a "cb" name without that ending is a check box.
    if (name.startsWith("cb")) return name.endsWith("Coding") ? "QComboBox" : "QCheckBox";
    if (name.startsWith("b")) return "QPushButton";
    if (name.startsWith("l")) return "QLabel";
    // No class has this name, so an inventory entry with an unknown prefix fails the class
    // comparison instead of passing unnoticed.
    return "?";
}

// The name of the object that holds `object` in the form's tree.
QString HolderName(QObject* object) {
    // For a layout, the holder is the widget it lays out, also when it is nested in another
    // layout: parentWidget() climbs past the outer layouts. The layout has to be installed under a
    // widget, since the result is used without a null check.
    if (auto* layout = qobject_cast<QLayout*>(object)) return layout->parentWidget()->objectName();
    if (auto* widget = qobject_cast<QWidget*>(object)) {
        // Qt puts helper widgets of its own between a container and its contents, such as the
        // stacked widget inside a QTabWidget, whose name starts with "qt_". Those and unnamed
        // widgets are passed over, so the answer is the nearest ancestor that the form itself
        // names.
        for (QWidget* parent = widget->parentWidget(); parent != nullptr; parent = parent->parentWidget())
            if (!parent->objectName().isEmpty() && !parent->objectName().startsWith("qt_"))
                return parent->objectName();
        return {};
    }
    // What is neither a layout nor a widget, such as a QAction, is held by its direct QObject
    // parent. Without a parent the name is empty.
    return object->parent() != nullptr ? object->parent()->objectName() : QString();
}

}  // namespace

// Drives a real CardConfigurator over a fake PC/SC layer. Every test function and every data row
// gets a new fake and a new window, set to English. The tests reach into the window directly: they
// emit its task signals, call its members and read its form, then compare what the window shows or
// what the fake has counted. Modal boxes block their caller, so an answerer has to be in place
// before the call that opens one.
class WindowFrameTest : public QObject {
    Q_OBJECT

private:
    // Declared before the window so that it is destroyed after it: members go in reverse order,
    // and the window should not outlive the fake it was built on.
    std::unique_ptr<FakePcsc> pcsc;
    std::unique_ptr<CardConfigurator> window;

    // The old window goes first, then the fake is replaced, and the new window is built once the
    // new fake stands. Setting English at the end makes the expected captions independent of the
    // machine's locale.
    void MakeWindow() {
        window.reset();
        pcsc = std::make_unique<FakePcsc>();
        window = std::make_unique<CardConfigurator>();
        window->SetLanguage("en");
    }

private slots:
    // Qt Test calls this before each test function and again before each of its data rows, so no
    // row sees the state left in the window by the one before.
    void init() { MakeWindow(); }
    // Runs after each row, also after a failed one, and keeps the order of MakeWindow: window
    // first, fake second.
    void cleanup() {
        window.reset();
        pcsc.reset();
    }

    // --- the program
    void ProgramVersionAndHelp_data() {
        // The expected text is a part of the output, not all of it. The two help rows therefore
        // look for different pieces, the description with the current year under --help and the
        // option list under -h.
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--version") << "--version"
                                   << "Vestrima Middleware 1.7.0";
        QTest::newRow("-v") << "-v"
                            << "Vestrima Middleware 1.7.0";
        QTest::newRow("--help")
            << "--help"
            << "Vestrima Middleware Client tool for smart card management.\nCopyright (C) " +
                   QString::number(QDate::currentDate().year()) + " Vestrima.";
        QTest::newRow("-h") << "-h"
                            << "-v, --version";
    }
    void ProgramVersionAndHelp() {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The program runs as a separate process, so it does not inherit the platform plugin
        // chosen for this one by other means. The offscreen plugin lets it start without a
        // display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(environment);
        program.start(ORV_CLIENT_PROGRAM, {option});
        // False covers both a program that has not ended after 20 seconds and one that could not
        // be started. The exit status is checked before the exit code because the code means
        // nothing after a crash.
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString output = QString::fromUtf8(program.readAllStandardOutput());
        QVERIFY2(output.contains(expected), qPrintable(output));
    }

    // --- the form
    void FormInventory() {
        // Walks the inventory, which groups object names by container, and checks for each name
        // that the window has exactly one such object, of the class its prefix stands for, in the
        // right place.
        int count = 0;
        for (const auto& entry : kFormInventory) {
            for (const char* name : entry.names) {
                ++count;
                QList<QObject*> found = window->findChildren<QObject*>(QString::fromLatin1(name));
                // The dialogs the window keeps have forms of their own.
                found.erase(std::remove_if(found.begin(), found.end(),
                                           [](QObject* object) {
                                               // The walk starts at the object itself, so a dialog
                                               // is dropped along with everything inside it.
                                               // Without this, a name used both in the window and
                                               // in a dialog would be found twice and fail the size
                                               // check below.
                                               for (QObject* o = object; o != nullptr; o = o->parent())
                                                   if (qobject_cast<QDialog*>(o) != nullptr) return true;
                                               return false;
                                           }),
                            found.end());
                // A missing object and a duplicate both fail here, and the name is the message,
                // since the loop itself would not tell which entry was at fault.
                QVERIFY2(found.size() == 1, name);
                QObject* object = found.first();
                // className() gives the most derived class that declares Q_OBJECT, so replacing a
                // plain Qt widget in the form by such a subclass fails here even though a
                // qobject_cast would still succeed.
                QCOMPARE(QString::fromLatin1(object->metaObject()->className()), ExpectedClass(name));
                const QString container = QString::fromLatin1(entry.container);
                // Entries listed under "tabRoot" may sit at any depth below the tab widget. For
                // other containers the nearest named holder has to match exactly.
                if (container == "tabRoot")
                    QVERIFY2(window->ui.tabRoot->isAncestorOf(qobject_cast<QWidget*>(object)), name);
                else
                    QCOMPARE(HolderName(object), container);
            }
        }
        // Guards the inventory itself: a name dropped from the list would otherwise simply not be
        // checked. Adding or removing a form object means changing the list and this number
        // together.
        QCOMPARE(count, 253);
        QVERIFY(window->findChild<QLabel*>("lSignCertTypeTitle") == nullptr);
        QVERIFY(window->findChild<QLabel*>("lSignCertTypeTitle_3") != nullptr);
    }

    // Checks the form as it stands after construction and the switch to English, before any card
    // or task has touched it: texts empty or at their defaults, inputs locked, card actions
    // hidden.
    void FormInitialStates() {
        auto& ui = window->ui;
        QCOMPARE(window->objectName(), QString("CardConfiguratorClass"));
        QCOMPARE(window->windowTitle(), QString("Client"));
        QCOMPARE(window->size(), QSize(1024, 768));
        QCOMPARE(ui.tabRoot->currentIndex(), 0);
        QCOMPARE(ui.tabRoot->tabPosition(), QTabWidget::South);
        QCOMPARE(ui.tabRoot->tabText(0), QString("User Data"));
        for (auto* box : ui.widgetRoot->findChildren<QCheckBox*>())
            QVERIFY2(!box->isEnabled(), qPrintable(box->objectName()));
        for (auto* box : ui.widgetRoot->findChildren<QSpinBox*>()) {
            QVERIFY(!box->isEnabled());
            QVERIFY(box->isReadOnly());
            QCOMPARE(box->value(), 0);
        }
        for (auto* box : ui.widgetRoot->findChildren<QComboBox*>()) {
            QVERIFY(!box->isEnabled());
            QCOMPARE(box->count(), 2);
            QCOMPARE(box->currentText(), QString("Alphanumeric (ASCII)"));
        }
        for (auto* edit : ui.frameUserData->findChildren<QLineEdit*>()) {
            QVERIFY(edit->isReadOnly());
            QVERIFY(edit->text().isEmpty());
        }
        for (auto* button : ui.frameCertificates->findChildren<QPushButton*>()) QVERIFY(!button->isEnabled());
        QVERIFY(!ui.bPictureBrowse->isEnabled());
        for (const char* key : {"AuthCert", "SignCert", "AddCert"}) {
            for (const char* suffix : {"CertificateStatusIcon", "PrivateKeyStatusIcon"}) {
                // The two parts are joined to the label's name: "AuthCert" and
                // "PrivateKeyStatusIcon" give "lAuthCertPrivateKeyStatusIcon". Three keys and two
                // suffixes make six labels, which all start with the same icon.
                auto* icon = window->findChild<QLabel*>(QString("l%1%2").arg(key, suffix));
                // QImage's comparison also compares the pixel format. The pixmap comes back as
                // premultiplied ARGB, so the image loaded from the resource is converted to that
                // format first; otherwise equal pictures would count as different.
                QCOMPARE(icon->pixmap(Qt::ReturnByValue).toImage(),
                         QImage(":/CardConfigurator/Images/Nok_16.png")
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied));
            }
        }
        QCOMPARE(ui.actionImport->text(), QString("Import  "));
        // Retranslating happens on each language switch, so it has to replace the texts of the
        // combo box items. If it added items, the count below would grow beyond two.
        for (int i = 0; i < 3; ++i) ui.retranslateUi(window.get());
        QCOMPARE(ui.cbPukCoding->count(), 2);
        QCOMPARE(ui.cbPukCoding->itemText(1), QString("Numeric"));
        // The constructor hides and disables the card actions.
        for (QAction* action : ui.menuCard->actions())
            if (!action->isSeparator()) QVERIFY(!action->isVisible() && !action->isEnabled());
        // The order of menus and entries is part of the check, with separators written as "-", so
        // moving an action to another group fails as well as removing it.
        QStringList menus;
        for (QAction* action : ui.menu->actions()) menus << action->menu()->objectName();
        QCOMPARE(menus, QStringList({"menuApplication", "menuReader", "menuCard", "menuCertificates"}));
        QStringList card;
        for (QAction* action : ui.menuCard->actions())
            card << (action->isSeparator() ? "-" : action->objectName());
        QCOMPARE(card, QStringList({"actionInitializeCard", "actionImportData", "actionPersonalizeCard", "-",
                                    "actionActivateCard", "-", "actionChangePin", "actionChangeIdentPin",
                                    "actionUnlockIdentPin", "actionChangeSignPin", "actionUnlockSignPin",
                                    "actionChangeAdminPin", "actionChangePuk", "actionLockCard", "-",
                                    "actionUnlockCard"}));
        QCOMPARE(ui.actionExit->statusTip(), QString("Exit"));
        QCOMPARE(ui.actionExit->toolTip(), QString("Exit"));
        QVERIFY(ui.actionEnglish->isCheckable());
        // Emptying every value label keeps every caption.
        for (QLabel* label : ui.frameMain->findChildren<QLabel*>())
            if (!label->objectName().contains("Title")) label->clear();
        QCOMPARE(ui.lCardAtrTitle->text(), QString("ATR"));
        QCOMPARE(ui.label_11Title->text(), QString("Coding"));
    }

    // --- the task protocol
    void TaskProtocol_data() {
        // The three rows are the three ways a task can end: with an error box, with an information
        // box, or silently when there is neither an error nor a text.
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("boxTitle");
        QTest::newRow("error") << true << QString() << "Error";
        QTest::newRow("information") << false << "All done."
                                     << "Information";
        QTest::newRow("none") << false << QString() << QString();
    }
    void TaskProtocol() {
        QFETCH(bool, hasError);
        QFETCH(QString, info);
        QFETCH(QString, boxTitle);
        // One visible action is enabled and the other disabled, so that the end of the task can be
        // seen to set the captions by that state: the enabled one becomes bold and the disabled
        // one does not.
        window->ui.actionLockCard->setVisible(true);
        window->ui.actionLockCard->setEnabled(true);
        window->ui.actionUnlockCard->setVisible(true);
        window->ui.actionUnlockCard->setEnabled(false);
        window->show();
        // Starts are not counted. The second replaces the text of the first, and the single finish
        // further down is enough to make the window idle again.
        emit window->TaskStarting("First...");
        emit window->TaskStarting("Second...");
        QVERIFY(!window->isEnabled());
        QVERIFY(window->busyIndicator->isBusy());
        QVERIFY(window->busyIndicator->isVisible());
        QCOMPARE(window->busyIndicator->busyText(), QString("Second..."));
        // close() returns false when the window refuses the close event, which it does as long as
        // a task is running.
        QVERIFY(!window->close());

        bool busyWhileShown = false, closeRefused = false;
        // The callback runs while the message box is open, the one moment at which it can be seen
        // that the window is still disabled and still refuses to close. The results are kept in
        // variables and verified after the box has gone.
        ModalBoxAnswerer answerer(ModalBoxAnswerer::ClickOk, [&](QMessageBox*) {
            busyWhileShown = !window->isEnabled() && window->busyIndicator->isBusy();
            closeRefused = !window->close();
        });
        // The signal returns after the box has been answered, so everything from here on sees the
        // state after the whole finish. In the error row the text comes from the second argument,
        // in the information row from the third.
        emit window->TaskFinished(hasError, hasError ? "It failed." : QString(), info);
        if (boxTitle.isEmpty()) {
            QVERIFY(answerer.Seen().isEmpty());
        } else {
            QCOMPARE(answerer.Seen().size(), 1);
            QCOMPARE(answerer.Seen().first().title, boxTitle);
            QCOMPARE(answerer.Seen().first().icon,
                     hasError ? QMessageBox::Critical : QMessageBox::Information);
            QCOMPARE(answerer.Seen().first().text, hasError ? QString("It failed.") : info);
            QVERIFY(busyWhileShown);
            QVERIFY(closeRefused);
        }
        QVERIFY(window->isEnabled());
        QVERIFY(!window->busyIndicator->isBusy());
        QVERIFY(!window->busyIndicator->isVisible());
        QVERIFY(window->busyIndicator->busyText().isEmpty());
        QVERIFY(window->ui.actionLockCard->font().bold());
        QVERIFY(!window->ui.actionUnlockCard->font().bold());
        QVERIFY(!window->isLoading);
        // A second finish without a start changes nothing and idle closes are accepted.
        QVERIFY(window->close());
    }

    void SetBusyAndInfo() {
        window->SetBusy(true, "Working");
        QVERIFY(!window->isEnabled());
        QVERIFY(window->busyIndicator->isBusy());
        window->SetBusy(false);
        QVERIFY(window->isEnabled());
        QVERIFY(!window->busyIndicator->isBusy());
        // isVisible() is true just for widgets whose window is shown as well, so the window has to
        // be shown before the box and the main frame can be compared. The two take turns: showing
        // the notice hides the frame, and clearing it brings the frame back.
        window->show();
        window->SetInfo(true, "Notice");
        QVERIFY(window->infoBox->isVisible());
        QVERIFY(!window->ui.frameMain->isVisible());
        window->SetInfo(false);
        QVERIFY(!window->infoBox->isVisible());
        QVERIFY(window->ui.frameMain->isVisible());
    }

    void PopulateToolbar() {
        // The constructor has hidden the card actions, so the first bar is empty. Being visible is
        // what earns an action a button; the two shown below are still disabled and get theirs all
        // the same.
        window->PopulateToolbar();
        QCOMPARE(window->ui.frameCardToolbar->layout()->count(), 0);
        window->ui.actionLockCard->setVisible(true);
        window->ui.actionChangePin->setVisible(true);
        window->PopulateToolbar();
        // Called twice in a row to show that the bar is rebuilt and not extended. The children are
        // counted besides the layout items, because old buttons taken out of the layout but still
        // waiting for deletion would show up there.
        window->PopulateToolbar();
        const auto buttons = window->ui.frameCardToolbar->findChildren<QToolButton*>();
        QCOMPARE(window->ui.frameCardToolbar->layout()->count(), 2);
        QCOMPARE(buttons.size(), 2);
    }

    // Every Card action shown (the national eID card's bar and more), in Croatian with bold captions: the
    // window still fits a 1280-pixel screen, and every action stays reachable, as a button inside the bar or
    // in its overflow menu, in menu order.
    void CardToolbarFitsTheScreen() {
        window->resize(1024, 768);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->SetLanguage("hr");
        QCoreApplication::processEvents();  // the reader look-up's notice ("connect a reader") first
        window->SetInfo(false);             // then the card view, as with a card in the reader
        // Kept in menu order, since the comparisons below check the order of the actions as well
        // as their presence.
        QList<QAction*> shown;
        for (QAction* action : window->ui.menuCard->actions()) {
            if (action->isSeparator()) continue;
            action->setVisible(true);
            shown.append(action);
        }
        window->PopulateToolbar();
        for (QAction* action : shown) window->SetBold(action, true);
        QCoreApplication::processEvents();
        QVERIFY(window->ui.frameMain->isVisible());
        // A window cannot be made narrower than its minimum size hint, so a bar that demanded room
        // for all its buttons would push the whole window past the screen's edge.
        QVERIFY2(window->minimumSizeHint().width() <= 1280,
                 qPrintable(QString::number(window->minimumSizeHint().width())));

        QFrame* bar = window->ui.frameCardToolbar;
        // Collects the actions a user can reach, the bar's buttons from left to right and then the
        // overflow menu. Any fault in the layout gives an empty list, which can't equal the
        // expected one, so a single comparison covers both the content and the geometry.
        const auto reachable = [&]() {
            QList<QAction*> actions;
            for (int i = 0; i < bar->layout()->count(); ++i) {
                auto* button = qobject_cast<QToolButton*>(bar->layout()->itemAt(i)->widget());
                // A hidden button is one folded away; its action has to turn up in the overflow
                // menu instead.
                if (button == nullptr || button->isHidden()) continue;
                if (!bar->contentsRect().contains(button->geometry()))
                    return QList<QAction*>{};  // cut off by the frame's edge
                actions.append(button->defaultAction());
            }
            auto* overflow = bar->findChild<QToolButton*>("bCardToolbarOverflow");
            if (overflow != nullptr) {
                if (overflow->isHidden() || !bar->contentsRect().contains(overflow->geometry()))
                    return QList<QAction*>{};
                for (const QToolButton* button : bar->findChildren<QToolButton*>())
                    if (button != overflow && !button->isHidden() &&
                        button->geometry().intersects(overflow->geometry()))
                        return QList<QAction*>{};  // a shown button under the menu button
                // Appending the menu after the buttons gives menu order only if the bar folds its
                // last actions. Folding one from the middle would put it out of place and fail the
                // comparison.
                actions.append(overflow->menu()->actions());
            }
            return actions;
        };
        // The layout settles in later events, so the list is computed again and again until it
        // matches or the time runs out.
        QTRY_COMPARE(reachable(), shown);
        // Folded, but not all: the bar still shows its first buttons.
        auto* overflow = bar->findChild<QToolButton*>("bCardToolbarOverflow");
        QVERIFY(overflow != nullptr);
        QVERIFY(!overflow->menu()->actions().isEmpty());
        // With the 13 actions of the Card menu this allows at most 10 in the overflow menu, so at
        // least 3 stay visible as buttons.
        QVERIFY(overflow->menu()->actions().size() < shown.size() - 2);

        // Wide enough for all: every action is a button again and the menu button is gone.
        window->resize(3000, 768);
        QTRY_VERIFY(bar->findChild<QToolButton*>("bCardToolbarOverflow") == nullptr);
        QCOMPARE(reachable(), shown);
        // Counts every tool button below the bar, hidden or not, so neither a forgotten overflow
        // button nor a second copy of an action's button can remain.
        QCOMPARE(bar->findChildren<QToolButton*>().size(), shown.size());

        // Narrow again, and the bar rebuilt as after a card change: folded once more, no action twice.
        window->resize(1024, 768);
        window->PopulateToolbar();
        QTRY_COMPARE(reachable(), shown);
        QVERIFY(window->ui.frameMain->isVisible());
        window->hide();
        window->SetLanguage("en");
    }

    // --- the language
    void SetLanguage_data() {
        // Two results are told apart. The window's language is Croatian for exactly "hr" and
        // English for anything else, while the default locale follows the given name: "hr_HR"
        // gives English texts with a Croatian locale.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("locale");
        QTest::newRow("hr") << "hr"
                            << "hr"
                            << "hr_HR";
        QTest::newRow("hr_HR") << "hr_HR"
                               << "en"
                               << "hr_HR";
        // What Qt makes of the upper-case name is asked of QLocale itself when the test runs, so
        // the row does not depend on how the library reads it.
        QTest::newRow("HR") << "HR"
                            << "en" << QLocale("HR").name();
        QTest::newRow("de") << "de"
                            << "en"
                            << "de_DE";
        QTest::newRow("C") << "C"
                           << "en"
                           << "C";
    }
    void SetLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, code);
        QFETCH(QString, locale);
        // Each row begins in Croatian, so every other language is a real switch away from it. The
        // repeated call shows that setting the same language again does not pile up translators,
        // which the count of one below confirms.
        window->SetLanguage("hr");
        window->SetLanguage("hr");
        window->SetLanguage(language);
        QCOMPARE(window->languageCode, code);
        QCOMPARE(QLocale().name(), locale);
        QCOMPARE(window->findChildren<QTranslator*>().size(), 1);
        const bool croatian = code == "hr";
        QCOMPARE(window->ui.actionCroatian->isChecked(), croatian);
        QCOMPARE(window->ui.actionEnglish->isChecked(), !croatian);
        QCOMPARE(window->ui.actionExit->text(), croatian ? QString("Izlaz") : QString("Exit"));
        // The two labels differ on purpose in the expectation: this one takes the catalogue's
        // translation of the placeholder, a single space, while the ATR label below keeps the
        // placeholder in both languages.
        QCOMPARE(window->ui.lIssuer->text(), croatian ? QString(" ") : QString("TextLabel"));
        QCOMPARE(window->ui.lCardAtr->text(), QString("TextLabel"));
        QCOMPARE(window->windowTitle(), QString("Client"));
        // Only the last translator is installed: English leaves no Croatian behind.
        QCOMPARE(QCoreApplication::translate("CardConfigurator", "Locked"),
                 croatian ? QString("Zaključana") : QString("Locked"));
        // Triggering the menu actions has to lead to the same switch as the direct call, in both
        // directions.
        window->ui.actionEnglish->trigger();
        QCOMPARE(window->languageCode, QString("en"));
        window->ui.actionCroatian->trigger();
        QCOMPARE(window->languageCode, QString("hr"));
        window->SetLanguage("en");
    }

    // --- Confirm
    void Confirm_data() {
        // Only the Yes button confirms. Leaving the box with Escape or by closing it counts as No,
        // so a dismissed question does not start the action it asked about.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("expected");
        QTest::newRow("yes") << "en"
                             << "yes" << true;
        QTest::newRow("no") << "en"
                            << "no" << false;
        QTest::newRow("escape") << "en"
                                << "escape" << false;
        QTest::newRow("close") << "en"
                               << "close" << false;
        QTest::newRow("hr yes") << "hr"
                                << "yes" << true;
    }
    void Confirm() {
        QFETCH(QString, language);
        QFETCH(QString, answer);
        QFETCH(bool, expected);
        window->SetLanguage(language);
        // Confirm blocks in the box's own event loop, so the answerer is set up first and acts
        // from inside that loop. It handles the four answers by name; a row with another word
        // would leave the box unanswered by this callback.
        ModalBoxAnswerer answerer([&](QMessageBox* box) {
            if (answer == "yes") box->button(QMessageBox::Yes)->click();
            if (answer == "no") box->button(QMessageBox::No)->click();
            if (answer == "escape") QTest::keyClick(box, Qt::Key_Escape);
            if (answer == "close") box->close();
        });
        QCOMPARE(window->Confirm("Confirm Card Locking", "Are you sure?"), expected);
        QCOMPARE(answerer.Seen().size(), 1);
        QCOMPARE(answerer.Seen().first().icon, QMessageBox::Question);
        QCOMPARE(answerer.Seen().first().title, QString("Confirm Card Locking"));
        const QStringList buttons = answerer.Seen().first().buttons;
        QVERIFY2(buttons.contains(language == "hr" ? "Da" : "Yes"), qPrintable(buttons.join(",")));
        QVERIFY(buttons.contains(language == "hr" ? "Ne" : "No"));
        window->SetLanguage("en");
    }

    // The button's caption belongs to Qt and not to the window. It is Croatian because the
    // program's catalogue also carries entries for Qt's own contexts, which Translations checks.
    void StandardButtonsInCroatian() {
        window->SetLanguage("hr");
        ModalBoxAnswerer answerer(ModalBoxAnswerer::ClickOk);
        window->ShowInformation("Poruka");
        QCOMPARE(answerer.Seen().size(), 1);
        QCOMPARE(answerer.Seen().first().title, QString("Informacije"));
        QCOMPARE(answerer.Seen().first().buttons, QStringList({"U redu"}));
        window->SetLanguage("en");
    }

    void AboutBox() {
        ModalBoxAnswerer answerer(ModalBoxAnswerer::ClickOk);
        window->ui.actionAppInfo->trigger();
        QCOMPARE(answerer.Seen().size(), 1);
        // The comparison stops just before the version number, so the text is checked without
        // tying this test to a release.
        QVERIFY(answerer.Seen().first().text.startsWith(
            "Vestrima Middleware tool for smart card management. \nVersion "));
        QVERIFY(answerer.Seen().first().text.contains(QString::number(QDate::currentDate().year())));
    }

    // --- resources and translations
    void Resources_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size");
        const QSize s16(16, 16), s32(32, 32);
        QTest::newRow("CardConfigurator.ico") << "CardConfigurator.ico" << QSize(64, 64);
        QTest::newRow("CardConfiguratorVestrima.ico") << "CardConfiguratorVestrima.ico" << QSize(63, 63);
        QTest::newRow("eidclient32") << "Images/eidclient32.png" << s32;
        QTest::newRow("eidclient64") << "Images/eidclient64.png" << QSize(64, 64);
        QTest::newRow("vestrima32") << "Images/vestrima32.png" << s32;
        QTest::newRow("vestrima64.png") << "Images/vestrima64.png" << QSize(63, 63);
        QTest::newRow("vestrima64.ico") << "Images/vestrima64.ico" << QSize(63, 63);
        QTest::newRow("EU_flag") << "Images/EU_flag.png" << QSize(427, 111);
        // The row's name is also the file's: "Lock" stands for Images/Lock_16.png, 16 pixels
        // square.
        for (const char* name :
             {"Card", "CardNok",      "Configuration", "Delete", "Edit",    "Help",     "Import",
              "Key",  "Keys",         "Lock",          "Nok",    "Ok",      "Password", "Refresh",
              "Save", "SecurityHigh", "SecurityLow",   "Unlock", "Warning", "Zoom"})
            QTest::newRow(name) << QString("Images/%1_16.png").arg(name) << s16;
        QTest::newRow("Delete_32") << "Images/Delete_32.png" << s32;
        QTest::newRow("Help_32") << "Images/Help_32.png" << s32;
        QTest::newRow("template") << "ResourceFiles/Vestrima_ResetPinTemplate.png" << QSize(1654, 2339);
    }
    void Resources() {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        const QImage image(":/CardConfigurator/" + path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), size);
        // The icon files and the template are left out of this check; the PNG pictures of the
        // interface have to keep their alpha channel, which a save in another format would lose.
        if (path.endsWith(".png") && !path.startsWith("ResourceFiles"))
            QCOMPARE(image.format(), QImage::Format_ARGB32);
        if (path.startsWith("ResourceFiles")) {
            QCOMPARE(image.format(), QImage::Format_Indexed8);
            QVERIFY(image.colorCount() <= 256);
            // Converts dots per metre to dots per inch: 7874 * 0.0254 is 199.9996, rounded to 200.
            // At that resolution 1654 by 2339 pixels measure about 210 by 297 millimetres, an A4
            // page, so a lost resolution would change the printed size.
            QCOMPARE(qRound(image.dotsPerMeterX() * 0.0254), 200);
        }
    }

    void ResourceTreeAndFont() {
        QDir tree(":/CardConfigurator");
        int files = 0;
        QDirIterator it(":/CardConfigurator", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++files;
        }
        // The 31 pictures listed in Resources_data, the font and the two translation files make
        // 34. A new resource therefore has to be counted here, and an unlisted one does not slip
        // in.
        QCOMPARE(files, 34);
        const int id =
            QFontDatabase::addApplicationFont(":/CardConfigurator/ResourceFiles/MesloLGL-Regular.ttf");
        QVERIFY(id >= 0);
        // The family is registered under a name that differs from the file's. Code that asks for
        // this font has to use the family name, since a QFont built from the file name would fall
        // back to another font.
        QVERIFY(QFontDatabase::applicationFontFamilies(id).contains("DejaVu Sans Mono"));
    }

    void Translations() {
        QTranslator croatian, english;
        QVERIFY(croatian.load(":/CardConfigurator/cardconfigurator_hr.qm"));
        QVERIFY(english.load(":/CardConfigurator/cardconfigurator_en.qm"));
        // The list holds one text per line, the context, a tab and then the source text. Comparing
        // it with the catalogues finds a text that was added or reworded without a translation.
        QFile list(ORV_CLIENT_SOURCE_TEXTS);
        QVERIFY(list.open(QIODevice::ReadOnly | QIODevice::Text));
        QTextStream in(&list);
        in.setCodec("UTF-8");
        QHash<QString, int> perContext;
        while (!in.atEnd()) {
            const QString line = in.readLine();
            if (line.isEmpty()) continue;
            const QString context = line.section('\t', 0, 0);
            // Takes everything after the first tab, so a source text may contain tabs itself.
            QString source = line.section('\t', 1);
            // The list keeps each text on one line by writing a line break as backslash and n. It
            // has to be turned back here, because a translation is found only by the exact source
            // text.
            source.replace("\\n", "\n").replace("\\\\", "\\");
            ++perContext[context];
            const QByteArray c = context.toUtf8(), s = source.toUtf8();
            // An empty result means that the catalogue has no entry. A text that should look blank
            // must therefore be translated as a space, as "TextLabel" is. For the English
            // catalogue the empty result is required: English is the source text itself showing
            // through.
            QVERIFY2(!croatian.translate(c, s).isEmpty(), qPrintable(context + ": " + source));
            QVERIFY2(english.translate(c, s).isEmpty(), qPrintable(context + ": " + source));
        }
        // These three contexts hold 220 of the 282 texts, so the remaining 62 belong to the
        // others. The totals catch texts that vanish from the list, which the loop above could not
        // notice.
        QCOMPARE(perContext.value("CardConfigurator"), 108);
        QCOMPARE(perContext.value("CardConfiguratorClass"), 75);
        QCOMPARE(perContext.value("QPinDialog"), 37);
        int total = 0;
        for (int n : perContext) total += n;
        QCOMPARE(total, 282);
        // The wording the program's texts require.
        const struct {
            const char *context, *source, *croatian;
        } given[] = {
            {"QPinDialog", "Error", "Greška"},
            {"QPinDialog", "The current PIN value is not correct.\nRemaining %1 tries.",
             "Trenutna vrijednost PINa nije ispravna.\nPreostalo %1 pokušaja."},
            {"PinDialog", "Form", " "},
            {"PinDialog", "Ok", "U redu"},
            {"QDialogButtonBox", "&Yes", "&Da"},
            {"ActivationCodeDialog", "Activation code expires at: date time string",
             "Istek aktivacijskog koda: -"},
            {"CardConfigurator", "ORV eID Card", "ORV eID Kartica"},
            {"CardConfigurator", "Information", "Informacije"},
            {"CardConfigurator",
             "The card has been successfully activated! Please reinsert the card into reader.",
             "Kartica je uspješno aktivirana! Molimo ponovno umetnite karticu u čitač. "},
            {"CardConfigurator",
             "Please try the action again.\nIf the error persist please contact your System Administrator.",
             "Molim pokušajte akciju ponovno.\nU slučaju ponovne greške molim kontaktirajte svog sistemskog "
             "administratora."},
            {"CardConfiguratorClass", "Initialize Card", "Incijaliziraj karticu"},
            {"CardConfiguratorClass", "Import  ", "Uvoz"},
            {"CardConfiguratorClass", "TextLabel", " "},
            {"QPlatformTheme", "OK", "U redu"},
        };
        // The lookup needs the exact source, down to the trailing spaces of "Import  ". The
        // expected words are read as UTF-8 because they contain letters such as "š".
        for (const auto& row : given)
            QCOMPARE(croatian.translate(row.context, row.source), QString::fromUtf8(row.croatian));
    }

    // --- the scope of the window's card work
    // The window's pair on its own: a channel that does not open leaves the transaction to
    // CloseSecureChannel.
    void OpenAndCloseSecureChannel() {
        // Without a card both calls do nothing and do not throw, and the fake confirms that no
        // transaction was begun or ended.
        CardConfigurator::OpenSecureChannel(nullptr);
        CardConfigurator::CloseSecureChannel(nullptr);
        QCOMPARE(pcsc->CallCount(PcscFunction::BeginTransaction), 0u);
        QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), 0u);

        // Has to stay alive for the whole test, as does the simulated card, which the fake answers
        // from after it has been inserted.
        Terminal::Testing::TestKeyFile keys;
        Orv::CardSim::SimulatedCard simulated(Orv::CardSim::Profiles::OrvEidCard());
        pcsc->AddReader(kReader);
        Orv::CardSim::InsertSimulatedCard(*pcsc, kReader, simulated);
        Terminal::WinSCard::CardContext context(true, false);
        auto card = context.GetReader(kReader)->GetCard();
        // Makes the card answer this one instruction with status 6985, so that the channel fails
        // partway, after the transaction has begun.
        simulated.AnswerIns(0x84, 0x6985);  // GET CHALLENGE refused
        try {
            CardConfigurator::OpenSecureChannel(card);
            QFAIL("no exception");
        } catch (const Terminal::TerminalException& e) {
            QCOMPARE(e.GetCode(), -1);
            QCOMPARE(QString::fromStdString(e.GetMessage()), QString("Unable to open secure channel."));
            QVERIFY(e.GetDetail().empty());
        }
        // Begun but not ended: after a failed open the caller still has to call
        // CloseSecureChannel, or the card stays locked in the transaction.
        QCOMPARE(pcsc->CallCount(PcscFunction::BeginTransaction), 1u);
        QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), 0u);
        CardConfigurator::CloseSecureChannel(card);
        QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), 1u);

        simulated.ClearFaults();
        CardConfigurator::OpenSecureChannel(card);
        QCOMPARE(card->GetSecureChannelType(), Terminal::SecureChannelType::BuiltInKeys);
        CardConfigurator::CloseSecureChannel(card);
        QCOMPARE(card->GetSecureChannelType(), Terminal::SecureChannelType::None);
        // The counters run on from the failed attempt above, so two of each means that the second
        // round added exactly one begin and one end.
        QCOMPARE(pcsc->CallCount(PcscFunction::BeginTransaction), 2u);
        QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), 2u);
    }

    void DeviceChannelScopeWithoutCard() {
        // Unlike OpenSecureChannel, which accepts a missing card silently, the scope throws, and
        // it does so before any transaction is begun.
        try {
            (void)CardConfigurator::DeviceChannelScope(nullptr);
            QFAIL("no exception");
        } catch (const Terminal::TerminalException& e) {
            QCOMPARE(e.GetCode(), -13);
        }
        QCOMPARE(pcsc->CallCount(PcscFunction::BeginTransaction), 0u);
    }

    // Both rows make the scope's constructor throw, once because the card refuses and once because
    // it is gone. A destructor does not run for an object whose constructor threw, so the clean-up
    // has to happen inside the constructor.
    void DeviceChannelScopeRefused_data() {
        QTest::addColumn<bool>("removed");
        QTest::newRow("refused") << false;
        QTest::newRow("removed") << true;
    }
    void DeviceChannelScopeRefused() {
        QFETCH(bool, removed);
        Terminal::Testing::TestKeyFile keys;
        Orv::CardSim::SimulatedCard simulated(Orv::CardSim::Profiles::OrvEidCard());
        pcsc->AddReader(kReader);
        Orv::CardSim::InsertSimulatedCard(*pcsc, kReader, simulated);
        Terminal::WinSCard::CardContext context(true, false);
        auto card = context.GetReader(kReader)->GetCard();
        QCOMPARE(QString::fromStdString(card->GetTypeName()), QString("OrvEidCard"));
        if (removed)
            simulated.RemoveAt(1);
        else
            simulated.AnswerIns(0x84, 0x6985);  // GET CHALLENGE refused
        try {
            (void)CardConfigurator::DeviceChannelScope(card);
            QFAIL("no exception");
        } catch (const Terminal::TerminalException& e) {
            if (removed) {
                // The same code as for a missing card, so a caller can handle a card pulled during
                // the opening like one that was not there.
                QCOMPARE(e.GetCode(), -13);
            } else {
                QCOMPARE(e.GetCode(), -1);
                QCOMPARE(QString::fromStdString(e.GetMessage()), QString("Unable to open secure channel."));
                QVERIFY(e.GetDetail().empty());
            }
        }
        // The transaction has ended before the failure reached the caller (a pulled card's handle is closed,
        // and its transaction with it).
        QCOMPARE(pcsc->CallCount(PcscFunction::BeginTransaction), 1u);
        QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), removed ? 0u : 1u);
        // With the card removed no end of the transaction is counted, so the closed handle is the
        // evidence that nothing was left open.
        if (removed) QCOMPARE(pcsc->OpenHandleCount(), 0u);
        if (!removed) {
            // The channel opens once the card answers again, and goes with the scope, before its transaction.
            simulated.ClearFaults();
            {
                // The scope needs a name: an unnamed temporary would end with its own statement,
                // and the channel would be closed again before the next line looks at it.
                const CardConfigurator::DeviceChannelScope scope(card);
                QCOMPARE(card->GetSecureChannelType(), Terminal::SecureChannelType::BuiltInKeys);
            }
            QCOMPARE(card->GetSecureChannelType(), Terminal::SecureChannelType::None);
            // The first end comes from the refused attempt and the second from the scope just
            // left, so both attempts ended their transaction exactly once.
            QCOMPARE(pcsc->CallCount(PcscFunction::EndTransaction), 2u);
        }
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the private slots. The moc
// output is included below because the class is declared in this source file and not in a header.
QTEST_MAIN(WindowFrameTest)
#include "WindowFrameTest.moc"
