// Signer start-up.
#include "signer/app/SignerMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDate>
#include <QMessageBox>
#include <exception>

#include "signer/SignerSettings.h"
#include "signer/SigningService.h"
#include "signer/app/GuiPrompts.h"
#include "signer/app/TrayIcon.h"
#include "terminal/FileSystem.h"

namespace Orv::Middleware::Signer {

int SignerMain(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(
        QString::fromStdString(Terminal::GetFileVersion(Terminal::GetModuleDirectory() + "Signer")));

    QCommandLineParser parser;
    QApplication::setApplicationName("Vestrima Signer");
    parser.setApplicationDescription(
        "\nVestrima Middleware Signer digital signature tool.\n" +
        QApplication::translate("Signer", "Copyright (C) %1 ORV. All rights reserved.")
            .arg(QDate::currentDate().year(), 0, 10));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(application);

    int exitCode = 0;
    try {
        GuiPrompts prompts;
        SigningService service(SignerSettings::Load(), prompts);
        service.Start();
        TrayIcon trayIcon;
        QApplication::setQuitOnLastWindowClosed(false);
        exitCode = QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(
            nullptr, QApplication::translate("Signer", "Signer Error"),
            QApplication::translate("Signer", "Internal error.") + "\n\n" + QString::fromUtf8(e.what()),
            QMessageBox::Ok);
        return 1;
    }
    return exitCode;
}

}  // namespace Orv::Middleware::Signer
