// Client: sets up the application's identity and command line, then runs the main window.
#include <QApplication>
#include <QCommandLineParser>
#include <QDate>
#include <cstdio>
#include <exception>

#include "CardConfigurator.h"
#include "ClientProgram.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "webservice/SecureChannelWS.h"

int main(int argc, char* argv[]) {
    try {
        QApplication application(argc, argv);
        // Type-5 secure channels reach their keys through the card-management service.
        Orv::Middleware::Cas::InstallSecureChannelService();
        // Personalization runs the card classes' configuration scripts.
        Orv::Middleware::Terminal::InstallConfigurationScripts();
        QApplication::setApplicationVersion(QString::fromStdString(ClientProgram::ReadProgramVersion()));
        QCommandLineParser parser;
        ClientProgram::SetIdentity();
        ClientProgram::SetUpCommandLine(parser);
        parser.process(application);

        auto window = std::make_unique<CardConfigurator>(nullptr);
        window->show();
        const int result = QApplication::exec();
        window.reset();
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Client: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Client: unexpected failure\n");
    }
    return 1;
}
