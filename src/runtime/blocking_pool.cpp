#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "runtime/log_target.hpp"

namespace kelo::runtime::detail {

namespace {

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::error(kLogTarget, "Blocking job failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "Blocking job failed: task panicked");
    }
}
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;  // from here on, post() makes no thread, so threads_ stays as it is
    }
    work_ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    std::deque<Job> stranded;  // posted after the last thread left
    {
        std::lock_guard lock(mutex_);
        threads_.clear();
        stranded.swap(jobs_);
    }
}

void BlockingPool::post(std::function<void()> job, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(job), std::move(then)});
    // An idle thread that was already notified has not taken its job yet, so compare the
    // queue with the idle count rather than test for any idle thread.
    if (jobs_.size() <= idle_) {
        work_ready_.notify_one();
    } else if (threads_.size() < max_threads_ && !stopping_) {
        threads_.emplace_back([this] { serve(); });
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::serve() {
    std::unique_lock lock(mutex_);
    ++idle_;
    for (;;) {
        work_ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) {  // stopping, and nothing is left to run
            --idle_;
            return;
        }
        --idle_;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_guarded(job.work);
        lock.lock();
        ++idle_;
        lock.unlock();
        if (job.then) run_guarded(job.then);
        job = Job{};  // the job's captures die outside the lock, on this thread
        lock.lock();
    }
}

}  // namespace kelo::runtime::detail
