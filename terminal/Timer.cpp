#include "terminal/Timer.h"

#include <boost/signals2/signal.hpp>
#include <chrono>

#include "terminal/SignalConnection.h"

namespace Orv::Middleware::Terminal {

class Timer::TickSignal : public boost::signals2::signal<void()> {};

Timer::Timer(std::int32_t intervalMilliseconds)
    : tick_(std::make_unique<TickSignal>()), interval_(intervalMilliseconds) {}

Timer::~Timer() { StopAndWait(); }

void Timer::StopAndWait() {
    std::vector<std::future<void>> loops;
    {
        std::lock_guard guard(lock_);
        {
            std::lock_guard sleep(sleepLock_);
            running_ = false;
        }
        loops = std::move(endingLoops_);
        endingLoops_.clear();
        if (loop_.valid()) loops.push_back(std::move(loop_));
    }
    wake_.notify_all();
    // Waited for outside the lock, so that a slot still running may call Start or Stop without a deadlock.
    for (auto& loop : loops) loop.wait();
}

void Timer::Start() {
    std::lock_guard guard(lock_);
    if (running_) return;
    std::uint64_t generation;
    {
        std::lock_guard sleep(sleepLock_);
        generation = ++generation_;
        running_ = true;
    }
    // The previous loop ends by itself; it is not waited for here because Start may be called from one of its
    // slots.
    std::erase_if(endingLoops_, [](const std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (loop_.valid()) endingLoops_.push_back(std::move(loop_));
    try {
        loop_ = std::async(std::launch::async, &Timer::Run, this, generation);
    } catch (...) {
        std::lock_guard sleep(sleepLock_);
        running_ = false;
        throw;
    }
}

void Timer::Stop() {
    std::lock_guard guard(lock_);
    {
        std::lock_guard sleep(sleepLock_);
        running_ = false;
    }
    wake_.notify_all();
}

Connection Timer::Subscribe(const std::function<void()>& slot) {
    return MakeConnection(tick_->connect(slot, boost::signals2::at_back));
}

void Timer::Run(std::uint64_t generation) {
    const auto interval = std::chrono::milliseconds(interval_ > 0 ? interval_ : 0);
    for (;;) {
        {
            std::unique_lock sleep(sleepLock_);
            auto ended = [&] { return !running_ || generation_ != generation; };
            if (ended() || wake_.wait_for(sleep, interval, ended)) return;
        }
        try {
            (*tick_)();
        } catch (...) {
            // A failing slot must not stop the timer; the slots after it wait for the next pass.
        }
    }
}

}  // namespace Orv::Middleware::Terminal
