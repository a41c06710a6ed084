// Finds the file of the loaded module (program or shared library) that holds a given address.
#pragma once

#include <optional>
#include <string>

namespace Orv::Middleware::Platform {

// The absolute path of the program or shared library mapped at `address`; empty when no module holds it.
// The program itself is resolved through /proc/self/exe, so its path is absolute even when it was started by
// a relative name.
std::optional<std::string> GetModulePathOf(const void* address);

}  // namespace Orv::Middleware::Platform
