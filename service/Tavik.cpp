/*
 * Runs the certificate watcher on a worker thread and ends that thread within a bounded time.
 * OnStart launches WorkerLoop, which builds the watcher, polls and sleeps in turn; StopWorker
 * raises the stop flag, wakes the sleeper, interrupts the poll and waits for the end. Both sides
 * meet only in the shared WorkerState, whose condition variable carries the stop request one way
 * and the end of the worker the other.
 */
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

// Returns at once if the event is already set; the condition also covers spurious wake-ups.
void ManualResetEvent::Wait() const {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return set_; });
}

Tavik::Tavik(std::chrono::milliseconds pollInterval)
    : CServiceBase(ServiceName, Platform::ServiceAcceptStop | Platform::ServiceAcceptShutdown),
      _pollInterval(pollInterval) {}

Tavik::~Tavik() {
    // A service object dropped while its worker runs stops it first rather than leaving a running thread.
    StopWorker();
}

void Tavik::OnStart(int, char**) {
    Log().Write(LogLevel::Informational, "Service starting...");
    // The thread keeps its own copy of the shared pointer, which holds the state alive after a
    // detach. If the thread cannot be created, the exception leaves started false.
    _worker = std::make_unique<std::thread>(&Tavik::WorkerLoop, _state, _pollInterval);
    std::lock_guard guard(_state->lock);
    _state->started = true;
}

bool Tavik::IsWorkerRunning() const {
    std::lock_guard guard(_state->lock);
    return _state->started && !_state->ended;
}

// Calls the hook directly, so nothing is reported to the service manager.
void Tavik::StartAndWait() {
    OnStart(0, nullptr);
    _state->startedEvent.Wait();
}

void Tavik::OnStop() {
    Log().Write(LogLevel::Informational, "Service stopping...");
    if (!StopWorker()) {
        Log().Write(
            LogLevel::Warning,
            "The worker is held by the smart-card service; the service stops without waiting for it.");
    }
    Log().Write(LogLevel::Informational, "Service stopped.");
}

bool Tavik::StopWorker() {
    std::shared_ptr<CertificateWatcher> watcher;
    {
        std::lock_guard guard(_state->lock);
        // Set under the lock so that the worker cannot miss the wake-up between testing the flag
        // and falling asleep.
        _state->stopping = true;
        watcher = _state->watcher;
    }
    _state->wake.notify_all();
    // Ends the poll's waits for readers and for the store's lock.
    if (watcher) watcher->Stop();
    // Given up before the wait, so this thread does not keep the watcher alive while the worker
    // winds down.
    watcher.reset();
    // Nothing to wait for: no worker was started, or an earlier call has dealt with it, as when
    // the destructor follows OnStop.
    if (!_worker || !_worker->joinable()) return true;
    bool ended = false;
    {
        std::unique_lock guard(_state->lock);
        ended = _state->wake.wait_for(guard, StopWait, [this] { return _state->ended; });
    }
    // After ended is set the join is short. Otherwise the thread must be detached, because
    // destroying a joinable std::thread terminates the program.
    if (ended)
        _worker->join();
    else
        _worker->detach();
    _worker.reset();
    return ended;
}

void Tavik::WorkerLoop(const std::shared_ptr<WorkerState>& state, std::chrono::milliseconds pollInterval) {
    try {
        auto watcher = std::make_shared<CertificateWatcher>();
        {
            std::lock_guard guard(state->lock);
            // Published before the flag is tested: a stop either finds the watcher here or is
            // noticed by the test below.
            state->watcher = watcher;
        }
        // A stop that came while the watcher was being built.
        if (state->stopping) watcher->Stop();
        state->startedEvent.Set();
        while (!state->stopping) {
            try {
                watcher->HandleCardEvents();
            } catch (...) {
                // A failed poll does not end the worker; the next one follows after the usual
                // pause.
                Log().Write(LogLevel::Debug, "CertificateWatcher catch.");
            }
            std::unique_lock guard(state->lock);
            // The pause counts from the end of a poll: with 1500 ms, a poll of 400 ms makes the
            // next one start after about 1900 ms.
            state->wake.wait_for(guard, pollInterval, [&] { return state->stopping.load(); });
        }
        {
            std::lock_guard guard(state->lock);
            state->watcher.reset();
        }
    } catch (const std::exception& e) {
        Log().Write(LogLevel::Critical, e.what());
    } catch (...) {
        Log().Write(LogLevel::Critical, "Unhandled exception.");
    }
    // A worker that never built its watcher still releases whoever waits for the start.
    state->startedEvent.Set();
    {
        std::lock_guard guard(state->lock);
        // Set after the worker's own reference to the watcher has gone with the try block.
        state->ended = true;
    }
    state->wake.notify_all();
}

}  // namespace Orv::Middleware::Service
