// Client's identity and command line.
#include "ClientProgram.h"

#include <QCoreApplication>
#include <QDate>

#include "terminal/FileSystem.h"

namespace ClientProgram {

// The directory and the file name are joined with nothing between them, so the directory text must
// already end in its separator.
std::string ReadProgramVersion() {
    return Orv::Middleware::Terminal::GetFileVersion(Orv::Middleware::Terminal::GetModuleDirectory() +
                                                     ProgramFileName);
}

// Qt builds default settings and data locations from these names, so changing one moves where they
// are looked up.
void SetIdentity() {
    QCoreApplication::setOrganizationName(QString::fromLatin1(OrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(OrganizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationName));
}

void SetUpCommandLine(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("\nVestrima Middleware Client tool for smart card management.\n"
                       "Copyright (C) %1 Vestrima. All rights reserved.")
            .arg(QDate::currentDate().year(), 0, 10, QLatin1Char(' ')));
    // The version option prints the application version, which SetIdentity does not set.
    parser.addHelpOption();
    parser.addVersionOption();
}

}  // namespace ClientProgram
