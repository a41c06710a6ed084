// Test helpers for the reader and context tests: a recorder of reader-name signals that a test can wait on
// (signals of monitored objects fire on the refresh timer's thread), and a catcher of TerminalException.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/TerminalException.h"
#include "terminal/winscard/RefreshTimer.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal::WinSCard::Testing {

class SignalRecorder {
public:
    // The slot to connect; the recorder must outlive the connection.
    auto Slot() {
        return [this](const std::string& name) {
            std::lock_guard guard(lock_);
            names_.push_back(name);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    std::vector<std::string> Names() const {
        std::lock_guard guard(lock_);
        return names_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard guard(lock_);
        return threads_;
    }
    std::size_t Count() const {
        std::lock_guard guard(lock_);
        return names_.size();
    }
    void Clear() {
        std::lock_guard guard(lock_);
        names_.clear();
        threads_.clear();
    }

    // True once `count` signals have come; false when the bound passed first.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return names_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::thread::id> threads_;
};

// Returns once the refresh timer has completed `passes` further emissions, so that every slot connected
// before the call has run at least once more in full; false when the bound passed first.
inline bool WaitForRefreshPasses(int passes, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    struct Passes {
        std::mutex lock;
        std::condition_variable changed;
        int seen = 0;
    };
    // Shared with the slot: a disconnected slot may still be finishing on the timer's thread.
    auto counter = std::make_shared<Passes>();
    // Connected at the back, so it runs after every earlier subscriber of the same pass; the first pass it
    // sees may have started before the call, hence one extra.
    ScopedConnection connection = RefreshTimer::Instance().Subscribe([counter] {
        std::lock_guard guard(counter->lock);
        ++counter->seen;
        counter->changed.notify_all();
    });
    std::unique_lock guard(counter->lock);
    return counter->changed.wait_for(guard, bound, [&] { return counter->seen >= passes + 1; });
}

using Terminal::Testing::Raised;

}  // namespace Orv::Middleware::Terminal::WinSCard::Testing
