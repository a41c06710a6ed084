/*
 * Handles the command line: an option installs or removes the service, and without one the program
 * prints its usage and runs as the service.
 */
#include "service/TavikProgram.h"

#include <cctype>
#include <cstdio>

#include "service/ServiceInstaller.h"
#include "service/Tavik.h"

namespace Orv::Middleware::Service {

namespace {
// The cast is needed because std::tolower is undefined for negative char values.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

int RunTavik(int argc, char** argv, std::ostream& out, const std::string& programPath) {
    // Both prefixes work and case is ignored, so "/INSTALL" becomes "install". An argument without
    // a prefix does not count as an option.
    if (argc > 1 && argv[1] != nullptr && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const std::string option = Lower(argv[1] + 1);
        if (option == "install")
            InstallService(out, programPath);
        else if (option == "remove")
            UninstallService(out);
        return 0;
    }
    out << "Parameters:\n";
    out << " -install   to install the service.\n";
    out << " -remove    to remove the service.\n";
    // Flushed now because Run returns only when the service has ended or could not start.
    out.flush();

    Tavik service;
    if (const std::uint32_t error = CServiceBase::Run(service)) {
        char text[64];
        std::snprintf(text, sizeof text, "Service failed to run w/err 0x%08lx\n",
                      static_cast<unsigned long>(error));
        out << text;
    }
    return 0;
}

}  // namespace Orv::Middleware::Service
