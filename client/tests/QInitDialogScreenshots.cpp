// Screenshots of the chip-initialisation dialog in English and Croatian on a real X server (Xvfb), kept in
// the build tree (client/tests/screenshots) for a person to look at. The test checks the window is mapped
// with its size and the title of the language in force.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include "CardConfigurator.h"
#include "QInitDialog.h"
#include "client/tests/ModalDriver.h"
#include "ui_InitDialog.h"

using namespace Orv::Middleware::Client::Testing;

class QInitDialogScreenshots : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;

private slots:
    void initTestCase() {
        qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
        InitClientResources();
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server (xvfb-run)");
        QDir().mkpath(Folder());
        QSettings().setValue("InitializeCard/AppletDirectory", "/opt/orv/applets/iasecc");
    }

    void Languages_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::newRow("en") << "en"
                            << "Initialize Card";
        QTest::newRow("hr") << "hr"
                            << "Inicijaliziraj karticu";
    }

    void Languages() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QTranslator translator;
        QVERIFY(translator.load(":/CardConfigurator/cardconfigurator_" + language + ".qm"));
        QApplication::installTranslator(&translator);
        QString shownTitle;
        QSize shownSize;
        bool saved = false;
        {
            QInitDialog dialog(nullptr);
            WhenShown(&dialog, [&] {
                QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                QCoreApplication::processEvents();
                shownTitle = dialog.windowTitle();
                shownSize = dialog.size();
                saved = dialog.grab().save(Folder() + "/init-dialog-" + language + ".png");
                dialog.reject();
            });
            dialog.exec();
        }
        QApplication::removeTranslator(&translator);
        QVERIFY(saved);
        QCOMPARE(shownTitle, title);
        QCOMPARE(shownSize, QSize(400, 108));
    }

private:
    static QString Folder() { return QCoreApplication::applicationDirPath() + "/screenshots"; }
};

QTEST_MAIN(QInitDialogScreenshots)
#include "QInitDialogScreenshots.moc"
