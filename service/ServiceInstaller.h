// The program's two options: registering the service with the service manager and removing it again. Both
// report on the given console stream; failures name the failing call and its code.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace Orv::Middleware::Service {

inline constexpr const char* ServiceName = "OrvEidTavik";
inline constexpr const char* ServiceDisplayName = "eID TAVIK";

// `programPath` empty: the program's own path could not be found.
void InstallService(std::ostream& out, const std::string& programPath);
// Stops a running service first, printing a "." for each `pollInterval` it stays stop-pending.
void UninstallService(std::ostream& out,
                      std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1000));

// printf-style text with the code as 0x%08lx.
std::string ErrorLine(const char* function, std::uint32_t code);

}  // namespace Orv::Middleware::Service
