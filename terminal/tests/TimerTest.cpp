// The interval timer: emissions, failing slots, restarts and stops that never hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "terminal/Timer.h"

namespace Orv::Middleware::Terminal {
namespace {

using namespace std::chrono_literals;

// Records which slot ran on which thread and lets the test wait for a number of calls. Declared before the
// timer in each test, so that the timer (which joins its loop) goes first.
class CallLog {
public:
    void Record(int slot) {
        std::lock_guard guard(lock_);
        calls_.push_back({slot, std::this_thread::get_id()});
        changed_.notify_all();
    }
    // True when `count` calls have come; the deadline is a safety net, not a measurement.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return calls_.size() >= count; });
    }
    std::size_t Size() {
        std::lock_guard guard(lock_);
        return calls_.size();
    }
    std::vector<int> Slots() {
        std::lock_guard guard(lock_);
        std::vector<int> slots;
        for (const auto& c : calls_) slots.push_back(c.slot);
        return slots;
    }
    // The threads that made the calls from index `from` on.
    std::set<std::thread::id> Threads(std::size_t from = 0) {
        std::lock_guard guard(lock_);
        std::set<std::thread::id> threads;
        for (std::size_t i = from; i < calls_.size(); ++i) threads.insert(calls_[i].thread);
        return threads;
    }

private:
    struct Call {
        int slot;
        std::thread::id thread;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

TEST(TimerTest, StopAndDestructionNeverWaitOutThePause) {
    { Timer neverStarted(3'600'000); }
    Timer timer(3'600'000);
    timer.Start();
    EXPECT_TRUE(timer.IsRunning());
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    timer.Start();
    // Leaving the scope must end the loop at once, not after an hour.
}

TEST(TimerTest, EmitsOnItsOwnThreadInConnectionOrderAndSurvivesFailingSlots) {
    CallLog log;
    auto timer = std::make_unique<Timer>(5);
    timer->Subscribe([&] { log.Record(1); });
    timer->Subscribe([&] {
        log.Record(2);
        throw std::runtime_error("slot failure");
    });
    timer->Subscribe([&] { log.Record(3); });  // never reached: the failure ends each emission
    timer->Start();
    timer->Start();  // already running: still one loop
    ASSERT_TRUE(log.WaitFor(8));
    timer.reset();

    const auto slots = log.Slots();
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i % 2 == 0 ? 1 : 2) << "call " << i;
    const auto threads = log.Threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TimerTest, RestartDuringTheLastPauseLeavesOneLoop) {
    CallLog log;
    Timer timer(10);
    timer.Subscribe([&] { log.Record(1); });
    timer.Start();
    ASSERT_TRUE(log.WaitFor(1));
    timer.Stop();  // the old loop is in its pause now, or about to enter it
    timer.Start();
    // Allow for one call of the old loop that was under way at the restart.
    const std::size_t restartedAt = log.Size() + 1;
    ASSERT_TRUE(log.WaitFor(restartedAt + 8));
    EXPECT_EQ(log.Threads(restartedAt).size(), 1u);
}

TEST(TimerTest, SlotMayStopAndStartItsOwnTimer) {
    CallLog log;
    bool restarted = false;
    Timer timer(5);
    timer.Subscribe([&] {
        if (!restarted) {
            restarted = true;
            timer.Stop();
            timer.Start();  // must neither wait for the very loop it runs on nor leave that loop going
        }
        log.Record(1);
    });
    timer.Start();
    ASSERT_TRUE(log.WaitFor(6));
    EXPECT_EQ(log.Threads(1).size(), 1u);
    EXPECT_EQ(log.Threads().size(), 2u);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
