/*
 * Drives a service entry and its callers against state held in memory, with one mutex guarding
 * that state. RunDispatcher starts the entry on its own thread and waits on changed_, which
 * SetServiceStatus and a failed RegisterControlHandler signal from that thread; it then passes the
 * queued controls to the registered handler and joins. The registry calls work on services_ alone,
 * and a stop completes only through later QueryState calls. A failure must be scripted with Fail
 * before the call it should hit, because TakeFailure consumes it there.
 */
#include "platform/testing/FakeServiceControl.h"

#include <chrono>
#include <thread>

namespace Orv::Middleware::Platform::Testing {

// installed_ is the last member declared, so it receives *this after the mutex, maps and vectors
// exist, and it is destroyed before them.
FakeServiceControl::FakeServiceControl() : installed_(*this) {}
FakeServiceControl::~FakeServiceControl() = default;

void FakeServiceControl::QueueControl(std::uint32_t control) {
    std::lock_guard guard(lock_);
    controls_.push_back(control);
}

void FakeServiceControl::Fail(ServiceCall call, std::uint32_t code) {
    std::lock_guard guard(lock_);
    // One code is kept per kind of call: a second Fail before the call replaces the first. A code
    // of 0 reads as no failure.
    failures_[call] = code;
}

void FakeServiceControl::AddService(const ServiceDefinition& definition, bool running,
                                    int stopPendingQueries) {
    std::lock_guard guard(lock_);
    // Assignment replaces an existing entry of the same name, including a stop in progress;
    // CreateService refuses duplicates instead.
    services_[definition.name] = Service{definition, running, stopPendingQueries, false};
}

std::vector<ServiceStatus> FakeServiceControl::Statuses() const {
    std::lock_guard guard(lock_);
    // The copy is made under the lock, so a test can look through it while the service thread goes
    // on reporting.
    return statuses_;
}

std::vector<std::vector<std::string>> FakeServiceControl::Events() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::optional<ServiceDefinition> FakeServiceControl::FindService(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto found = services_.find(name);
    if (found == services_.end()) return std::nullopt;
    return found->second.definition;
}

bool FakeServiceControl::IsRunning(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto found = services_.find(name);
    return found != services_.end() && found->second.running;
}

// The caller must already hold lock_: std::mutex is not recursive, so locking here would deadlock.
// The entry is erased as it is read, so the following call of that kind goes through, and 0 means
// nothing was scripted.
std::uint32_t FakeServiceControl::TakeFailure(ServiceCall call) {
    auto found = failures_.find(call);
    if (found == failures_.end()) return 0;
    const std::uint32_t code = found->second;
    failures_.erase(found);
    return code;
}

std::uint32_t FakeServiceControl::RunDispatcher(const std::string& serviceName,
                                                ServiceMainFunction serviceMain) {
    {
        std::lock_guard guard(lock_);
        // A scripted failure returns before the reset, so the statuses of an earlier run and the
        // queued controls stay as they were.
        if (const std::uint32_t code = TakeFailure(ServiceCall::RunDispatcher)) return code;
        statuses_.clear();
        registrationFailed_ = false;
    }
    // argv needs writable characters, hence the copy. The thread refers to this local by
    // reference, which holds because join comes before the function returns.
    std::string name = serviceName;
    std::thread service([serviceMain, &name] {
        char* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
    });
    std::vector<std::uint32_t> controls;
    ServiceControlHandler handler = nullptr;
    {
        std::unique_lock guard(lock_);
        // The entry has started when it reports running or stopped, or when it gave up without a handler.
        changed_.wait_for(guard, std::chrono::seconds(10), [this] {
            return registrationFailed_ ||
                   (!statuses_.empty() && (statuses_.back().currentState == ServiceRunning ||
                                           statuses_.back().currentState == ServiceStopped));
        });
        // The swap empties the queue, so controls left undelivered when the loop below breaks off
        // are not carried into a later run.
        controls.swap(controls_);
        handler = handler_;
    }
    // Like the manager, send nothing to a service that has stopped.
    for (const std::uint32_t control : controls) {
        {
            std::lock_guard guard(lock_);
            if (handler == nullptr || statuses_.empty() || statuses_.back().currentState == ServiceStopped)
                break;
        }
        // Called with lock_ released, because a handler that reports its new state through
        // SetServiceStatus takes the same mutex. The stopped check is repeated before each control
        // since the previous one may have ended the service.
        handler(control);
    }
    // Blocks until the entry returns, with no time limit, so an entry waiting for a stop needs
    // that control queued beforehand.
    service.join();
    return ServiceCode::Success;
}

ServiceStatusHandle FakeServiceControl::RegisterControlHandler(const std::string&,
                                                               ServiceControlHandler handler,
                                                               std::uint32_t& error) {
    std::lock_guard guard(lock_);
    // The assignment also sets error to 0 on success. On failure the flag and the signal release
    // RunDispatcher at once, as an entry without a handler may never report a status.
    if ((error = TakeFailure(ServiceCall::RegisterControlHandler)) != 0) {
        registrationFailed_ = true;
        changed_.notify_all();
        return 0;
    }
    handler_ = handler;
    return 1;
}

void FakeServiceControl::SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard guard(lock_);
    // 0 is the handle a failed registration returns, so reports made with it are neither recorded
    // nor signalled.
    if (handle == 0) return;
    statuses_.push_back(status);
    changed_.notify_all();
}

void FakeServiceControl::ReportErrorEvent(const std::string& source,
                                          const std::vector<std::string>& strings) {
    std::lock_guard guard(lock_);
    std::vector<std::string> entry{source};
    // The source comes first, then the strings: source "S" with {"a", "b"} is stored as {"S", "a",
    // "b"}.
    entry.insert(entry.end(), strings.begin(), strings.end());
    events_.push_back(entry);
}

std::uint32_t FakeServiceControl::OpenManager(bool) {
    std::lock_guard guard(lock_);
    return TakeFailure(ServiceCall::OpenManager);
}

std::uint32_t FakeServiceControl::CreateService(const ServiceDefinition& definition) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t code = TakeFailure(ServiceCall::CreateService)) return code;
    if (services_.count(definition.name) != 0) return ServiceCode::ServiceExists;
    // The new entry takes the struct's defaults: not running, and no stop-pending queries.
    services_[definition.name] = Service{definition};
    return 0;
}

std::uint32_t FakeServiceControl::OpenService(const std::string& name) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t code = TakeFailure(ServiceCall::OpenService)) return code;
    return services_.count(name) != 0 ? 0 : ServiceCode::ServiceDoesNotExist;
}

std::uint32_t FakeServiceControl::ControlStop(const std::string& name) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t code = TakeFailure(ServiceCall::ControlStop)) return code;
    auto found = services_.find(name);
    if (found == services_.end()) return ServiceCode::ServiceDoesNotExist;
    if (!found->second.running) return ServiceCode::ServiceNotActive;
    // Only marks the stop; running stays true until QueryState completes it, so IsRunning still
    // answers true and a second stop request succeeds too.
    found->second.stopping = true;
    return 0;
}

std::uint32_t FakeServiceControl::QueryState(const std::string& name, std::uint32_t& state) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t code = TakeFailure(ServiceCall::QueryState)) return code;
    auto found = services_.find(name);
    if (found == services_.end()) return ServiceCode::ServiceDoesNotExist;
    Service& service = found->second;
    // With stopPendingQueries at 2, the first two queries after a stop report stop-pending and
    // count down to 0, and the third reports stopped and clears running. A query that fails leaves
    // both the countdown and the caller's state untouched.
    if (service.stopping && service.stopPendingQueries > 0) {
        --service.stopPendingQueries;
        state = ServiceStopPending;
    } else if (service.stopping) {
        service.running = false;
        service.stopping = false;
        state = ServiceStopped;
    } else {
        state = service.running ? ServiceRunning : ServiceStopped;
    }
    return 0;
}

std::uint32_t FakeServiceControl::DeleteService(const std::string& name) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t code = TakeFailure(ServiceCall::DeleteService)) return code;
    // A running service is erased as readily as a stopped one; erase returns the number of entries
    // removed, so 0 means the name was unknown.
    return services_.erase(name) != 0 ? 0 : ServiceCode::ServiceDoesNotExist;
}

}  // namespace Orv::Middleware::Platform::Testing
