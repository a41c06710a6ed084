// A service manager for tests: a dispatcher that runs the service entry on a thread and then delivers the
// controls a test queued, a record of status reports and error events, and an in-memory service registry with
// scripted failures and stop times.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"

namespace Orv::Middleware::Platform::Testing {

enum class ServiceCall {
    RunDispatcher,
    RegisterControlHandler,
    OpenManager,
    CreateService,
    OpenService,
    ControlStop,
    QueryState,
    DeleteService
};

class FakeServiceControl final : public ServiceControlApi {
public:
    FakeServiceControl();
    ~FakeServiceControl() override;

    // Controls the dispatcher delivers, in order, once the service has reported running (or stopped).
    void QueueControl(std::uint32_t control);
    // The next call of that kind fails with the code.
    void Fail(ServiceCall call, std::uint32_t code);
    // An installed service, running or not; a stop leaves it stop-pending for that many state queries.
    void AddService(const ServiceDefinition& definition, bool running, int stopPendingQueries = 0);

    std::vector<ServiceStatus> Statuses() const;
    std::vector<std::vector<std::string>> Events() const;
    std::optional<ServiceDefinition> FindService(const std::string& name) const;
    bool IsRunning(const std::string& name) const;

    std::uint32_t RunDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) override;
    ServiceStatusHandle RegisterControlHandler(const std::string& serviceName, ServiceControlHandler handler,
                                               std::uint32_t& error) override;
    void SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
    void ReportErrorEvent(const std::string& source, const std::vector<std::string>& strings) override;
    std::uint32_t OpenManager(bool forCreate) override;
    std::uint32_t CreateService(const ServiceDefinition& definition) override;
    std::uint32_t OpenService(const std::string& name) override;
    std::uint32_t ControlStop(const std::string& name) override;
    std::uint32_t QueryState(const std::string& name, std::uint32_t& state) override;
    std::uint32_t DeleteService(const std::string& name) override;

private:
    struct Service {
        ServiceDefinition definition;
        bool running = false;
        int stopPendingQueries = 0;
        bool stopping = false;
    };
    std::uint32_t TakeFailure(ServiceCall call);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> controls_;
    std::map<ServiceCall, std::uint32_t> failures_;
    std::map<std::string, Service> services_;
    std::vector<ServiceStatus> statuses_;
    std::vector<std::vector<std::string>> events_;
    ServiceControlHandler handler_ = nullptr;
    bool registrationFailed_ = false;
    ScopedServiceControl installed_;
};

}  // namespace Orv::Middleware::Platform::Testing
