// An interval timer: emits its tick again and again on a thread of its own, pausing the interval before each
// emission. Periodic work attaches itself by subscribing to the tick; the timer knows nothing of its
// subscribers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "terminal/Connection.h"

namespace Orv::Middleware::Terminal {

class Timer {
public:
    explicit Timer(std::int32_t intervalMilliseconds);
    // Stops the loop, wakes it from its pause and waits for it. Never call it from one of the timer's own
    // slots.
    virtual ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts the loop unless it runs already. The first emission comes one interval later.
    void Start();
    // Ends the loop without waiting for it. A pause in progress is cut short and no emission follows it; an
    // emission in progress completes.
    void Stop();
    bool IsRunning() const noexcept { return running_.load(); }

    // Connects a slot after the existing ones; the subscriber disconnects the connection when it goes away.
    // The slots run once per pass of the loop, on the timer's thread. Exceptions from slots are dropped.
    Connection Subscribe(const std::function<void()>& slot);

    std::int32_t GetInterval() const noexcept { return interval_; }

protected:
    // Stops the loop and waits until it has ended, for a derived class whose slots use its own members.
    void StopAndWait();

private:
    void Run(std::uint64_t generation);

    class TickSignal;
    const std::unique_ptr<TickSignal> tick_;
    const std::int32_t interval_;
    std::mutex lock_;  // serialises Start and Stop
    std::atomic<bool> running_{false};

    // Each Start begins a new generation; a loop ends as soon as its generation is no longer current, so a
    // loop left over from before a Stop never carries on after a new Start.
    std::mutex sleepLock_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;

    std::future<void> loop_;
    std::vector<std::future<void>> endingLoops_;  // stopped loops not yet waited for
};

}  // namespace Orv::Middleware::Terminal
