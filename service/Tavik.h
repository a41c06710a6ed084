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

class CertificateWatcher;

class Tavik : public CServiceBase {
public:
    static constexpr std::chrono::milliseconds PollInterval{1500};
    // How long a stop waits for the worker. A worker held longer by the smart-card service (pcscd not
    // answering) is left to end by itself; it shares nothing with the service object.
    static constexpr std::chrono::milliseconds StopWait{1500};

    explicit Tavik(std::chrono::milliseconds pollInterval = PollInterval);
    ~Tavik() override;

    // Starts the worker and waits until its watcher exists (or the worker has given up).
    void StartAndWait();
    // True from the start until the worker thread has ended; a stop that had to leave the worker to end by
    // itself returns while this is still true.
    bool IsWorkerRunning() const;

protected:
    void OnStart(int argc, char** argv) override;
    void OnStop() override;

private:
    // What the worker thread and the service object share; the worker holds it too, so that a worker left
    // behind by a stop never reaches a destroyed service object.
    struct WorkerState {
        // Set once the worker's watcher exists, or when the worker ends without one, so no wait outlives it.
        ManualResetEvent startedEvent;
        std::atomic<bool> stopping{false};
        std::mutex lock;  // guards watcher and ended, and the worker's sleep
        std::condition_variable wake;
        std::shared_ptr<CertificateWatcher> watcher;
        bool started = false;
        bool ended = false;
    };

    static void WorkerLoop(const std::shared_ptr<WorkerState>& state, std::chrono::milliseconds pollInterval);
    // Asks the worker to stop and waits StopWait for it at most; false when it was left running.
    bool StopWorker();

    std::unique_ptr<std::thread> _worker;
    const std::shared_ptr<WorkerState> _state = std::make_shared<WorkerState>();
    const std::chrono::milliseconds _pollInterval;
};

}  // namespace Orv::Middleware::Service
