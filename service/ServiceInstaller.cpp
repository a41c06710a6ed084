/*
 * Registers the service with the service manager or removes it, writing progress and errors to the
 * given stream. Both functions open the manager first and give up at the first failing call they
 * depend on; a failed stop alone does not prevent the removal.
 */
#include "service/ServiceInstaller.h"

#include <cstdio>
#include <thread>

#include "platform/ServiceControl.h"

namespace Orv::Middleware::Service {

using namespace Platform;

// Example: OpenService with code 1060 gives "OpenService failed w/err 0x00000424" and a line
// break.
std::string ErrorLine(const char* function, std::uint32_t code) {
    char text[128];
    std::snprintf(text, sizeof text, "%s failed w/err 0x%08lx\n", function, static_cast<unsigned long>(code));
    return text;
}

void InstallService(std::ostream& out, const std::string& programPath) {
    // Checked before the manager is opened, so no service is registered without a program path.
    if (programPath.empty()) {
        out << ErrorLine("GetModuleFileName", ServiceCode::InvalidParameter);
        return;
    }
    ServiceControlApi& manager = ServiceControl();
    if (const std::uint32_t error = manager.OpenManager(true)) {
        out << ErrorLine("OpenSCManager", error);
        return;
    }
    if (const std::uint32_t error =
            manager.CreateService({ServiceName, ServiceDisplayName, programPath, true})) {
        out << ErrorLine("CreateService", error);
        return;
    }
    out << ServiceName << " is installed.\n";
}

void UninstallService(std::ostream& out, std::chrono::milliseconds pollInterval) {
    ServiceControlApi& manager = ServiceControl();
    if (const std::uint32_t error = manager.OpenManager(false)) {
        out << ErrorLine("OpenSCManager", error);
        return;
    }
    if (const std::uint32_t error = manager.OpenService(ServiceName)) {
        out << ErrorLine("OpenService", error);
        return;
    }
    // When the stop request is refused, the wait is skipped and the deletion is tried directly.
    if (manager.ControlStop(ServiceName) == 0) {
        out << "Stopping " << ServiceName << "." << std::flush;
        // Starts as stop-pending, so if the very first query fails, the text below says that the
        // stop failed.
        std::uint32_t state = ServiceStopPending;
        // Has no time limit: it ends when the state is no longer stop-pending or cannot be
        // queried. Two pending answers followed by stopped print three dots, the first of them
        // from the opening line.
        for (;;) {
            std::this_thread::sleep_for(pollInterval);
            std::uint32_t queried = 0;
            if (manager.QueryState(ServiceName, queried) != 0) break;
            state = queried;
            if (state != ServiceStopPending) break;
            out << "." << std::flush;
        }
        out << "\n" << ServiceName << (state == ServiceStopped ? " is stopped.\n" : " failed to stop.\n");
    }
    if (const std::uint32_t error = manager.DeleteService(ServiceName)) {
        out << ErrorLine("DeleteService", error);
        return;
    }
    out << ServiceName << " is removed.\n";
}

}  // namespace Orv::Middleware::Service
