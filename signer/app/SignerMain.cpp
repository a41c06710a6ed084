// Signer start-up.
#include "signer/app/SignerMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDate>
#include <QMessageBox>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "signer/SignerSettings.h"
#include "signer/SigningService.h"
#include "signer/app/GuiPrompts.h"
#include "signer/app/TrayIcon.h"
#include "terminal/FileSystem.h"

namespace Orv::Middleware::Signer {

namespace {

// The service's port: 55555, or for tests that start the program the free port they chose
// (ORV_SIGNER_TEST_PORT).
std::uint16_t ServicePort() {
    const char* text = std::getenv("ORV_SIGNER_TEST_PORT");
    if (text == nullptr || *text == '\0') return SigningService::kPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
        throw std::runtime_error("ORV_SIGNER_TEST_PORT is not a port number: " + std::string(text));
    return static_cast<std::uint16_t>(port);
}

}  // namespace

int SignerMain(int argc, char** argv) {
    // A page that goes away while its answer is written ends only its own connection.
    std::signal(SIGPIPE, SIG_IGN);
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
        SigningService service(SignerSettings::Load(), prompts, ServicePort());
        service.Start();
        TrayIcon trayIcon;
        QApplication::setQuitOnLastWindowClosed(false);
        exitCode = QApplication::exec();
        // No dialog can be shown any more: connections waiting for one are answered "cancelled", then the
        // service ends and joins them.
        prompts.Close();
        service.Stop();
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
