// The program entry of the clean-up service: "-install" and "-remove" (also with "/", in any case) register
// and remove the service; anything else prints the usage and runs the service under the service manager.
#pragma once

#include <ostream>
#include <string>

namespace Orv::Middleware::Service {

// `programPath` is the program's own file, registered by "-install". Always returns 0.
int RunTavik(int argc, char** argv, std::ostream& out, const std::string& programPath);

}  // namespace Orv::Middleware::Service
