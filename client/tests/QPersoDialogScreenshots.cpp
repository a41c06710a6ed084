// Screenshots of the job-data import dialog with a loaded job file, in English and in Croatian, on a real X
// server (Xvfb): kept in the build tree (client/tests/screenshots) for a person to look at. The test checks
// the title of the language in force and the dialog's size.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include "CardConfigurator.h"
#include "client/QPersoDialog.h"

// For each language the test writes a job file with three cards, loads it into the dialog through
// the Browse button and saves a picture of the window. The data slot supplies the language and the
// expected title, and initTestCase must run first because it loads the resources that hold the
// translations and creates the folder for the pictures. The translator is installed before the
// dialog is built, so that its texts are already translated when they are set. Title, size and
// save result are copied out, and checked once the dialog and the translator are gone.
class QPersoDialogScreenshots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        InitClientResources();
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server (xvfb-run)");
        QDir().mkpath(Folder());
    }

    void Languages_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::newRow("en") << "en"
                            << "Import Data";
        QTest::newRow("hr") << "hr"
                            << "Uvoz podataka";
    }
    void Languages() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QTranslator translator;
        QVERIFY(translator.load(":/CardConfigurator/cardconfigurator_" + language + ".qm"));
        QApplication::installTranslator(&translator);

        QTemporaryDir folder;
        const QString path = folder.filePath("cards-2026-12.xml");
        {
            // The block closes the file, so its whole content is on disk before the dialog reads
            // it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QString xml = "<Job Id=\"job\">";
            // The names include Croatian letters, so the picture also shows whether UTF-8 survives
            // from the file to the table.
            const char* const cards[][4] = {{"ORV-0001", "100000001", "IVA", "MARIĆ"},
                                            {"ORV-0002", "100000002", "ANTE", "ŽORIĆ"},
                                            {"ORV-0003", "100000003", "LUCIJA", "HORVAT"}};
            for (const auto& c : cards)
                xml += QString(
                           "<Card Id=\"%1\"><ContactChipData><SerialNumber>4F52562D434152442D3030311A2B3C4D"
                           "</SerialNumber><CardNumber>%2</CardNumber><FirstName>%3</FirstName>"
                           "<LastName>%4</LastName></ContactChipData></Card>")
                           .arg(QString::fromUtf8(c[0]), QString::fromUtf8(c[1]), QString::fromUtf8(c[2]),
                                QString::fromUtf8(c[3]));
            file.write((xml + "</Job>").toUtf8());
        }
        bool saved = false;
        QString shownTitle;
        QSize size;
        {
            QPersoDialog dialog;
            // Stands in for the file chooser, so the click on Browse gets the path at once and no
            // second window waits for input.
            dialog.askFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
                return path;
            };
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.bBrowse->click();
            // Rows count from 0, so this selects the second of the three rows for the picture.
            dialog.table->setCurrentCell(1, 0);
            // Lets pending repaints and selection updates finish before the window is captured.
            QCoreApplication::processEvents();
            shownTitle = dialog.windowTitle();
            size = dialog.size();
            saved = dialog.grab().save(Folder() + "/perso-dialog-" + language + ".png");
        }
        QApplication::removeTranslator(&translator);
        QVERIFY(saved);
        QCOMPARE(shownTitle, title);
        QCOMPARE(size, QSize(426, 355));
    }

private:
    static QString Folder() { return QCoreApplication::applicationDirPath() + "/tests/screenshots"; }
};

QTEST_MAIN(QPersoDialogScreenshots)
#include "QPersoDialogScreenshots.moc"
