#include "service/Tavik.h"

#include <exception>

#include "service/CertificateWatcher.h"
#include "service/ServiceInstaller.h"
#include "terminal/Logger.h"

namespace Orv::Middleware::Service {

using Terminal::LogLevel;

namespace {
Terminal::Logger& Log() {
    static Terminal::Logger* const log = Terminal::LogManager::Instance().GetLogger("Tavik");
    return *log;
}
}  // namespace

void ManualResetEvent::Set() {
    {
        std::lock_guard guard(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard guard(lock_);
    return set_;
}

void ManualResetEvent::Wait() const {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return set_; });
}

Tavik::Tavik(std::chrono::milliseconds pollInterval)
    : CServiceBase(ServiceName, Platform::ServiceAcceptStop | Platform::ServiceAcceptShutdown),
      _pollInterval(pollInterval) {}

Tavik::~Tavik() {
    // A service object dropped while its worker runs stops it first rather than leaving a running thread.
    if (_worker && _worker->joinable()) {
        _stopping = true;
        _wake.notify_all();
        _worker->join();
    }
}

void Tavik::OnStart(int, char**) {
    Log().Write(LogLevel::Informational, "Service starting...");
    _worker = std::make_unique<std::thread>([this] { WorkerLoop(); });
}

void Tavik::StartAndWait() {
    OnStart(0, nullptr);
    _startedEvent.Wait();
}

void Tavik::OnStop() {
    Log().Write(LogLevel::Informational, "Service stopping...");
    {
        std::lock_guard guard(_sleepLock);
        _stopping = true;
    }
    _wake.notify_all();
    if (_worker && _worker->joinable()) {
        _worker->join();
        _worker.reset();
    }
    Log().Write(LogLevel::Informational, "Service stopped.");
}

void Tavik::WorkerLoop() {
    try {
        CertificateWatcher watcher;
        _startedEvent.Set();
        while (!_stopping) {
            try {
                watcher.HandleCardEvents();
            } catch (...) {
                Log().Write(LogLevel::Debug, "CertificateWatcher catch.");
            }
            std::unique_lock guard(_sleepLock);
            _wake.wait_for(guard, _pollInterval, [this] { return _stopping.load(); });
        }
    } catch (const std::exception& e) {
        Log().Write(LogLevel::Critical, e.what());
    } catch (...) {
        Log().Write(LogLevel::Critical, "Unhandled exception.");
    }
    // A worker that never built its watcher still releases whoever waits for the start.
    _startedEvent.Set();
}

}  // namespace Orv::Middleware::Service
