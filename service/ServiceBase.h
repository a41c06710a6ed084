// The service frame: connects one service object to the service manager, runs its start, stop, pause,
// continue and shutdown between two status reports each, and writes failures to the event log. A subclass
// reports a failure of one of its operations by throwing a Win32 error code (std::uint32_t); any other
// exception counts as a failure without a code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ServiceControl.h"

namespace Orv::Middleware::Service {

class CServiceBase {
public:
    // Runs the service under the manager's control dispatcher until it has stopped; the dispatcher's failure
    // code otherwise (the program was not started by the service manager).
    static std::uint32_t Run(CServiceBase& service);

    CServiceBase(std::string serviceName, std::uint32_t controlsAccepted);
    virtual ~CServiceBase();
    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;

    void Start(int argc, char** argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    const std::string& GetServiceName() const { return name_; }

protected:
    virtual void OnStart(int argc, char** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    void SetStatus(std::uint32_t state, std::uint32_t win32ExitCode = 0);
    void WriteEventLogEntry(const std::string& message);
    void WriteErrorLogEntry(const std::string& function, std::uint32_t error);

private:
    static void ServiceMain(int argc, char** argv);
    static void ServiceCtrlHandler(std::uint32_t control);
    // Runs one operation; false after a failure, which it has written to the event log.
    template <typename Operation>
    bool Attempt(Operation operation, const char* function, const char* failureText, std::uint32_t& code);

    static CServiceBase* s_service;

    std::string name_;
    Platform::ServiceStatus status_;
    Platform::ServiceStatusHandle statusHandle_ = 0;
};

}  // namespace Orv::Middleware::Service
