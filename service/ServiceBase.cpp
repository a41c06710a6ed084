/*
 * Connects the static callbacks of the service manager to one service object and reports its state
 * changes. Run stores the object in s_service and enters the dispatcher; ServiceMain then
 * registers the control handler and calls Start, and later controls arrive in ServiceCtrlHandler.
 * The operations run their virtual hook through Attempt, which turns exceptions into a result, and
 * SetStatus reports the state that follows. The control handler must be registered before the
 * first report, because SetStatus needs its handle.
 */
#include "service/ServiceBase.h"

#include <atomic>
#include <cstdio>

namespace Orv::Middleware::Service {

using namespace Platform;

namespace {
// The checkpoint of the next pending report: 1 at program start, never reset.
std::atomic<std::uint32_t> g_checkPoint{1};
}  // namespace

CServiceBase* CServiceBase::s_service = nullptr;

// Blocks while the dispatcher runs. The callbacks carry no object pointer, so s_service must be
// set before the dispatcher starts, and one process can run one service at a time.
std::uint32_t CServiceBase::Run(CServiceBase& service) {
    s_service = &service;
    const std::uint32_t result = ServiceControl().RunDispatcher(service.name_, &CServiceBase::ServiceMain);
    s_service = nullptr;
    return result;
}

// Fills in the status without reporting it, as there is no handle yet. The accepted controls stay
// the same in all later reports.
CServiceBase::CServiceBase(std::string serviceName, std::uint32_t controlsAccepted)
    : name_(std::move(serviceName)) {
    status_.serviceType = ServiceWin32OwnProcess;
    status_.currentState = ServiceStartPending;
    status_.controlsAccepted = controlsAccepted;
}

CServiceBase::~CServiceBase() = default;

// The default hooks do nothing and so count as success; a subclass overrides those it needs.
void CServiceBase::OnStart(int, char**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}

void CServiceBase::ServiceMain(int argc, char** argv) {
    CServiceBase* service = s_service;
    if (service == nullptr) return;
    std::uint32_t error = 0;
    service->statusHandle_ =
        ServiceControl().RegisterControlHandler(service->name_, &ServiceCtrlHandler, error);
    if (service->statusHandle_ == 0) {
        // Without a status handle nothing can be reported: leave the code in the event log and end the entry.
        service->WriteErrorLogEntry("RegisterServiceCtrlHandler", error);
        return;
    }
    service->Start(argc, argv);
}

void CServiceBase::ServiceCtrlHandler(std::uint32_t control) {
    CServiceBase* service = s_service;
    if (service == nullptr) return;
    switch (control) {
        case ServiceControlStop:
            service->Stop();
            break;
        case ServiceControlPause:
            service->Pause();
            break;
        case ServiceControlContinue:
            service->Continue();
            break;
        case ServiceControlShutdown:
            service->Shutdown();
            break;
        default:
            break;
    }
}

// The return value tells success from failure, since code is 0 both after success and after an
// exception without a code. The handler matches the exact type: a thrown int ends in the catch-all
// and its value is lost. Example: a start hook throwing std::uint32_t 5 logs "Service Start failed
// w/err 0x00000005", and Start reports the stopped state with exit code 5.
template <typename Operation>
bool CServiceBase::Attempt(Operation operation, const char* function, const char* failureText,
                           std::uint32_t& code) {
    code = 0;
    try {
        operation();
        return true;
    } catch (std::uint32_t error) {
        code = error;
        WriteErrorLogEntry(function, error);
    } catch (...) {
        WriteEventLogEntry(failureText);
    }
    return false;
}

void CServiceBase::Start(int argc, char** argv) {
    SetStatus(ServiceStartPending);
    std::uint32_t code = 0;
    if (Attempt([&] { OnStart(argc, argv); }, "Service Start", "Service failed to start.", code))
        SetStatus(ServiceRunning);
    else
        SetStatus(ServiceStopped, code);
}

void CServiceBase::Stop() {
    // Saved before SetStatus overwrites it, so that a failed stop goes back to the state it came
    // from, running or paused.
    const std::uint32_t previous = status_.currentState;
    SetStatus(ServiceStopPending);
    std::uint32_t code = 0;
    if (Attempt([&] { OnStop(); }, "Service Stop", "Service failed to stop.", code))
        SetStatus(ServiceStopped);
    else
        SetStatus(previous);
}

void CServiceBase::Pause() {
    SetStatus(ServicePausePending);
    std::uint32_t code = 0;
    if (Attempt([&] { OnPause(); }, "Service Pause", "Service failed to pause.", code))
        SetStatus(ServicePaused);
    else
        SetStatus(ServiceRunning);
}

void CServiceBase::Continue() {
    SetStatus(ServiceContinuePending);
    std::uint32_t code = 0;
    if (Attempt([&] { OnContinue(); }, "Service Continue", "Service failed to resume.", code))
        SetStatus(ServiceRunning);
    else
        SetStatus(ServicePaused);
}

// Reports no pending state first, and after a failure it leaves the last reported status as it is.
void CServiceBase::Shutdown() {
    std::uint32_t code = 0;
    if (Attempt([&] { OnShutdown(); }, "Service Shutdown", "Service failed to shut down.", code))
        SetStatus(ServiceStopped);
}

void CServiceBase::SetStatus(std::uint32_t state, std::uint32_t win32ExitCode) {
    status_.currentState = state;
    status_.win32ExitCode = win32ExitCode;
    status_.waitHint = 0;
    // Running and stopped report checkpoint 0, the other states take the next number. A start and
    // a stop in a fresh process thus report 1, 0, 2, 0.
    status_.checkPoint = (state == ServiceRunning || state == ServiceStopped) ? 0 : g_checkPoint++;
    ServiceControl().SetServiceStatus(statusHandle_, status_);
}

void CServiceBase::WriteEventLogEntry(const std::string& message) {
    ServiceControl().ReportErrorEvent(name_, {name_, message});
}

// snprintf cuts an overlong function name to fit the buffer. The cast makes the argument match
// %lx, whose type can be wider than 32 bits.
void CServiceBase::WriteErrorLogEntry(const std::string& function, std::uint32_t error) {
    char text[260];
    std::snprintf(text, sizeof text, "%s failed w/err 0x%08lx", function.c_str(),
                  static_cast<unsigned long>(error));
    WriteEventLogEntry(text);
}

}  // namespace Orv::Middleware::Service
