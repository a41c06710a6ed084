// The service manager as a service program sees it: a control dispatcher that runs the service entry and
// delivers controls, status reports, an error event log, and the calls an installer makes. Two back ends: the
// systemd one (a unit file per service, status through sd_notify, controls from the manager's signals, events
// to syslog) and a fake for tests, installed with ScopedServiceControl. Results are Win32-style codes; 0 is
// success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Orv::Middleware::Platform {

namespace ServiceCode {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t AccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t InvalidParameter = 87;       // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t ServiceDoesNotExist = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t ServiceNotActive = 1062;     // ERROR_SERVICE_NOT_ACTIVE
inline constexpr std::uint32_t FailedServiceControllerConnect =
    1063;                                             // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
inline constexpr std::uint32_t ServiceExists = 1073;  // ERROR_SERVICE_EXISTS
}  // namespace ServiceCode

enum ServiceState : std::uint32_t {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
    ServiceContinuePending = 5,
    ServicePausePending = 6,
    ServicePaused = 7,
};

enum ServiceControlCode : std::uint32_t {
    ServiceControlStop = 1,
    ServiceControlPause = 2,
    ServiceControlContinue = 3,
    ServiceControlInterrogate = 4,
    ServiceControlShutdown = 5,
};

inline constexpr std::uint32_t ServiceAcceptStop = 1;
inline constexpr std::uint32_t ServiceAcceptPauseContinue = 2;
inline constexpr std::uint32_t ServiceAcceptShutdown = 4;
inline constexpr std::uint32_t ServiceWin32OwnProcess = 16;

struct ServiceStatus {
    std::uint32_t serviceType = ServiceWin32OwnProcess;
    std::uint32_t currentState = ServiceStopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandler = void (*)(std::uint32_t control);
// Non-zero once a control handler is registered.
using ServiceStatusHandle = std::uintptr_t;

// What an installer registers.
struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string binaryPath;  // the program, run with no arguments
    bool autoStart = true;
};

class ServiceControlApi {
public:
    virtual ~ServiceControlApi() = default;

    // Runs `serviceMain` on a thread of its own and delivers controls to the registered handler on the
    // calling thread; returns once the service reported itself stopped. FailedServiceControllerConnect when
    // the program was not started by the service manager.
    virtual std::uint32_t RunDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) = 0;
    // 0 on failure, with the code in `error`.
    virtual ServiceStatusHandle RegisterControlHandler(const std::string& serviceName,
                                                       ServiceControlHandler handler,
                                                       std::uint32_t& error) = 0;
    virtual void SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
    // One error entry with its strings (the source name and the message).
    virtual void ReportErrorEvent(const std::string& source, const std::vector<std::string>& strings) = 0;

    // The installer's calls.
    virtual std::uint32_t OpenManager(bool forCreate) = 0;
    virtual std::uint32_t CreateService(const ServiceDefinition& definition) = 0;
    virtual std::uint32_t OpenService(const std::string& name) = 0;
    // ServiceNotActive when the service does not run.
    virtual std::uint32_t ControlStop(const std::string& name) = 0;
    virtual std::uint32_t QueryState(const std::string& name, std::uint32_t& state) = 0;
    virtual std::uint32_t DeleteService(const std::string& name) = 0;
};

// systemd: unit files in `unitFolder`, managed with the `systemctl` program.
std::unique_ptr<ServiceControlApi> MakeSystemdServiceControl(std::string unitFolder = "/etc/systemd/system",
                                                             std::string systemctl = "systemctl");
// The unit file a definition gets; empty when the definition cannot be written safely (a name that is not a
// plain unit name, or a path or display name holding line breaks or control characters).
std::string MakeUnitFile(const ServiceDefinition& definition);

// The back end in use: systemd's unless a ScopedServiceControl is alive.
ServiceControlApi& ServiceControl();

class ScopedServiceControl {
public:
    explicit ScopedServiceControl(ServiceControlApi& api);
    ~ScopedServiceControl();
    ScopedServiceControl(const ScopedServiceControl&) = delete;
    ScopedServiceControl& operator=(const ScopedServiceControl&) = delete;

private:
    ServiceControlApi* previous_;
};

}  // namespace Orv::Middleware::Platform
