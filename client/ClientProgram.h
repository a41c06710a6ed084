// The pieces of Client's start-up that tests check without running the program: identity, version and the
// command line.
#pragma once

#include <QCommandLineParser>
#include <string>

namespace ClientProgram {

inline constexpr const char* OrganizationName = "Vestrima";
inline constexpr const char* OrganizationDomain = "vestrima.example";
inline constexpr const char* ApplicationName = "Vestrima Middleware";
// The program file whose version note is the application version.
inline constexpr const char* ProgramFileName = "Client";

// The version of the program file in the running program's folder ("major.minor.build"), empty without one.
std::string ReadProgramVersion();
// Organisation name and domain and application name of the running application.
void SetIdentity();
// The description with the current year, the help and the version option.
void SetUpCommandLine(QCommandLineParser& parser);

}  // namespace ClientProgram
