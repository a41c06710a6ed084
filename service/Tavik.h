// The clean-up service object: one worker thread that polls the readers through its certificate watcher until
// the service stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "service/ServiceBase.h"

namespace Orv::Middleware::Service {

// A manual-reset event: once set it stays set.
class ManualResetEvent {
public:
    void Set();
    bool IsSet() const;
    void Wait() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

class Tavik : public CServiceBase {
public:
    static constexpr std::chrono::milliseconds PollInterval{1500};

    explicit Tavik(std::chrono::milliseconds pollInterval = PollInterval);
    ~Tavik() override;

    // Starts the worker and waits until its watcher exists (or the worker has given up).
    void StartAndWait();

protected:
    void OnStart(int argc, char** argv) override;
    void OnStop() override;

private:
    void WorkerLoop();

    std::unique_ptr<std::thread> _worker;
    // Set once the worker's watcher exists, or when the worker ends without one, so no wait outlives it.
    ManualResetEvent _startedEvent;
    std::atomic<bool> _stopping{false};
    const std::chrono::milliseconds _pollInterval;
    std::mutex _sleepLock;
    std::condition_variable _wake;
};

}  // namespace Orv::Middleware::Service
