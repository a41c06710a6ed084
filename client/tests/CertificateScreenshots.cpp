// Screenshots of the certificate import as the holder meets it, in English and in Croatian, on a real X
// server (Xvfb): the file dialog, the password dialog and the message of an import that failed between its
// two writes. Kept in the build tree (client/screenshots) for a person to look at, not compared by pixels.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include "CardConfigurator.h"
#include "client/tests/Pkcs12Files.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"

using namespace Orv::Middleware::Client::Testing;

namespace {

QString Folder() { return QCoreApplication::applicationDirPath() + "/screenshots"; }

// Saves the next modal widget of that kind once it is exposed, then lets `answer` close it.
template <typename T>
void Shoot(const QString& file, std::function<void(T&)> answer, std::shared_ptr<bool> saved) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!widget || !widget->isVisible() || !widget->windowHandle() ||
            !widget->windowHandle()->isExposed())
            return;
        poll->stop();
        poll->deleteLater();
        QCoreApplication::processEvents();
        *saved = widget->grab().save(Folder() + "/" + file);
        answer(*widget);
    });
    poll->start(20);
}

}  // namespace

class CertificateScreenshots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        InitClientResources();
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server (xvfb-run)");
        QDir().mkpath(Folder());
        TestCardManagementService::Instance();
    }

    void Import_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("hr") << "hr";
    }
    void Import() {
        QFETCH(QString, language);
        Pkcs12Files files;
        files.MakeKey("holder", "rsa:2048");
        const QString pfx = files.Export("holder", "holder", "secret");

        SimulatedClientCard sim;
        // The certificate write breaks off; emptying the old certificate works.
        auto failures = std::make_shared<int>(1);
        sim.simulated.AddLayer(
            [failures](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
                if (command.ins == 0xD6 && *failures > 0) {
                    --*failures;
                    return Sim::ResponseApdu{{}, 0x6581};
                }
                return next(command);
            });
        CardConfigurator window;
        window.SetLanguage(language);
        window.currentCard = sim.card;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto fileSaved = std::make_shared<bool>(false);
        auto passwordSaved = std::make_shared<bool>(false);
        auto errorSaved = std::make_shared<bool>(false);
        Shoot<QFileDialog>(
            "import-file-dialog-" + language + ".png",
            [pfx](QFileDialog& dialog) {
                // Typed as the holder would, into the dialog's own file-name field.
                auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (name) name->setText(pfx);
                static_cast<QDialog&>(dialog).accept();
            },
            fileSaved);
        auto* typed = new QTimer(&window);
        connect(typed, &QTimer::timeout, [&] {
            auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!input || !input->isVisible()) return;
            typed->stop();
            input->setTextValue("secret");
            Shoot<QInputDialog>(
                "import-password-dialog-" + language + ".png", [](QInputDialog& dialog) { dialog.accept(); },
                passwordSaved);
            Shoot<QMessageBox>(
                "import-failed-between-writes-" + language + ".png",
                [](QMessageBox& box) { box.buttons().first()->click(); }, errorSaved);
        });
        typed->start(20);
        window.ImportCertificate("C000C002", "Signature Certificate");
        QTRY_VERIFY_WITH_TIMEOUT(*errorSaved && window.isEnabled(), 60000);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QVERIFY(*fileSaved);
        QVERIFY(*passwordSaved);
    }
};

QTEST_MAIN(CertificateScreenshots)
#include "CertificateScreenshots.moc"
