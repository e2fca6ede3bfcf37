// The pool of threads that runs blocking work (UI Automation, input, capture) away from the
// runtime's workers. It grows on demand up to its limit, reuses idle threads, and queues jobs
// while every thread is busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::runtime::detail {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();  // shuts down
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on a pool thread, then `then` once that thread counts as idle again (so an
    // awaiter resumed by `then` that posts its next job finds the thread free).
    void post(std::function<void()> job, std::function<void()> then = {});
    std::size_t threads() const;
    // Runs every queued job, then joins the threads; jobs posted afterwards are dropped.
    void shutdown();

private:
    void serve();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    struct Job {
        std::function<void()> work;
        std::function<void()> then;
    };

    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kelo::runtime::detail
