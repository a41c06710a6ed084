// A fixed set of worker threads that run queued tasks; each task's result or exception goes into its future.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Orv::Middleware::Signer {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t count);
    // Lets the workers finish the queued tasks, then joins them.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Throws std::runtime_error("enqueue on stopped ThreadPool") once the pool is stopping.
    template <class F>
    auto enqueue(F&& callable) -> std::future<std::invoke_result_t<F>> {
        using Result = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(callable));
        std::future<Result> future = task->get_future();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
            tasks_.emplace_back([task]() { (*task)(); });
        }
        condition_.notify_one();
        return future;
    }

private:
    void WorkerLoop();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stop_ = false;
};

}  // namespace Orv::Middleware::Signer
