// The signing service's worker pool.
#include "signer/ThreadPool.h"

namespace Orv::Middleware::Signer {

ThreadPool::ThreadPool(std::size_t count) {
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this]() { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        // Set under the mutex, or a worker between testing stop_ and going to sleep could miss the
        // wake-up and the join below would hang.
        std::unique_lock<std::mutex> lock(mutex_);
        stop_ = true;
    }
    condition_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this]() { return stop_ || !tasks_.empty(); });
            // With two tasks queued when stop_ is set, both still run before the workers return.
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so other workers can take tasks meanwhile.
        task();
    }
}

}  // namespace Orv::Middleware::Signer
