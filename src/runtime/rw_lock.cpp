/*
 * Keeps the counts and the waiting queue of a read-write lock in one shared state, and hands holds
 * over directly instead of letting waiters compete for them. A request first tries to take the
 * lock at once; failing that, it queues a parked coroutine or a blocked thread. Enqueueing,
 * withdrawing and releasing all follow one path: change the state under the mutex, collect the
 * entries that can now be served, then wake them after unlocking. A woken waiter therefore finds
 * its hold already counted and only wraps it in a guard.
 */
#include "runtime/rw_lock.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/waiter.hpp"

namespace kelo::runtime {

namespace {

// A thread blocked in read_blocking/write_blocking.
struct BlockedThread {
    std::mutex mutex;
    std::condition_variable granted_cv;
    bool granted = false;

    // The flag is kept because the grant may come before wait() starts; wait() then returns
    // without sleeping.
    void grant() {
        {
            std::lock_guard lock(mutex);
            granted = true;
        }
        granted_cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        granted_cv.wait(lock, [this] { return granted; });
    }
};

}  // namespace

// Guards share ownership of this state, so a hold can outlive the lock object and still be
// released.
struct AsyncRwLock::State {
    // One of waiter and thread is set, the other is null; notify() tells them apart by thread.
    struct Pending {
        bool exclusive;
        detail::WaiterPtr waiter;               // a coroutine, or
        std::shared_ptr<BlockedThread> thread;  // a blocked thread
    };

    mutable std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<Pending> queue;

    // Looks at the holders only, not at the queue, so arrival order is up to the callers.
    bool compatible_locked(bool exclusive) const { return exclusive ? (!writer && readers == 0) : !writer; }

    void take_locked(bool exclusive) {
        if (exclusive) {
            writer = true;
        } else {
            ++readers;
        }
    }

    // Must match one earlier take_locked of the same kind: readers is unsigned and would wrap
    // below zero.
    void drop_locked(bool exclusive) {
        if (exclusive) {
            writer = false;
        } else {
            --readers;
        }
    }

    // Grants the front of the queue as far as it can be served: one writer, or every reader up to
    // the next writer. The granted entries are counted as holders already.
    std::vector<Pending> grant_locked() {
        std::vector<Pending> granted;
        // With a free lock and reader, reader, writer, reader queued, the first two leave with
        // readers at 2; the writer then fails the check and the last reader stays behind it.
        while (!queue.empty() && compatible_locked(queue.front().exclusive)) {
            Pending next = std::move(queue.front());
            queue.pop_front();
            take_locked(next.exclusive);
            const bool exclusive = next.exclusive;
            granted.push_back(std::move(next));
            if (exclusive) break;
        }
        return granted;
    }

    // Tells the granted entries, outside the lock. A coroutine that was cancelled in the meantime
    // cannot take its grant; its hold is given back and the queue served again.
    void notify(std::vector<Pending> granted) {
        while (!granted.empty()) {
            std::vector<Pending> again;
            for (Pending& p : granted) {
                if (p.thread) {
                    p.thread->grant();
                } else if (!p.waiter->wake()) {
                    std::lock_guard lock(mutex);
                    drop_locked(p.exclusive);
                    auto more = grant_locked();
                    // Collected for another round, since granted is being iterated. If a cancelled
                    // writer had two readers behind it, both are counted here and woken in the
                    // next pass.
                    for (auto& m : more) again.push_back(std::move(m));
                }
            }
            granted = std::move(again);
        }
    }

    bool try_take(bool exclusive) {
        std::lock_guard lock(mutex);
        // A non-empty queue refuses even a compatible request: with one reader holding and a
        // writer queued, a new reader gets false.
        if (!queue.empty() || !compatible_locked(exclusive)) return false;
        take_locked(exclusive);
        return true;
    }

    void enqueue(Pending pending) {
        std::vector<Pending> granted;
        {
            std::lock_guard lock(mutex);
            // Checked under the mutex that withdraw() also takes: a cancellation either shows here
            // or its withdraw() runs later and finds the entry.
            if (pending.waiter && !pending.waiter->pending()) return;  // cancelled before it got here
            queue.push_back(std::move(pending));
            // The holder may have released since try_take failed, so the new entry can be granted
            // right away.
            granted = grant_locked();
        }
        notify(std::move(granted));
    }

    void withdraw(const detail::WaiterPtr& waiter) {
        std::vector<Pending> granted;
        {
            std::lock_guard lock(mutex);
            std::erase_if(queue, [&](const Pending& p) { return p.waiter == waiter; });
            // A writer that leaves may let the readers behind it in.
            granted = grant_locked();
        }
        notify(std::move(granted));
    }

    void release(bool exclusive) {
        std::vector<Pending> granted;
        {
            std::lock_guard lock(mutex);
            drop_locked(exclusive);
            granted = grant_locked();
        }
        notify(std::move(granted));
    }
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The hold being replaced must go back first, or its count would never drop.
        release();
        state_ = std::move(other.state_);
        exclusive_ = other.exclusive_;
    }
    return *this;
}

AsyncRwLock::Guard::~Guard() { release(); }

void AsyncRwLock::Guard::release() {
    // Moving state_ out leaves it null, so a second release, or one on a moved-from guard, does
    // nothing.
    if (auto state = std::move(state_)) state->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

AsyncRwLock::~AsyncRwLock() = default;

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() { return acquire(false); }

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() { return acquire(true); }

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
    // The frame keeps its own reference, so after this line the coroutine no longer touches the
    // lock object.
    auto state = state_;
    if (state->try_take(exclusive)) co_return Guard(state, exclusive);
    std::weak_ptr<State> weak = state;
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice.
    std::function<void(const detail::WaiterPtr&)> enlist = [state, exclusive](const detail::WaiterPtr& waiter) {
        state->enqueue(State::Pending{exclusive, waiter, nullptr});
    };
    std::function<void(const detail::WaiterPtr&)> withdraw = [weak](const detail::WaiterPtr& waiter) {
        if (auto s = weak.lock()) s->withdraw(waiter);
    };
    co_await detail::wait(std::move(enlist), std::move(withdraw));
    // A cancelled wait throws before this line, so no guard is built for it.
    co_return Guard(state, exclusive);
}

AsyncRwLock::Guard AsyncRwLock::read_blocking() { return acquire_blocking(false); }

AsyncRwLock::Guard AsyncRwLock::write_blocking() { return acquire_blocking(true); }

AsyncRwLock::Guard AsyncRwLock::acquire_blocking(bool exclusive) {
    if (state_->try_take(exclusive)) return Guard(state_, exclusive);
    auto thread = std::make_shared<BlockedThread>();
    // The queue entry shares ownership of the BlockedThread, so it is still alive while grant()
    // notifies, even if this thread has already returned.
    state_->enqueue(State::Pending{exclusive, nullptr, thread});
    thread->wait();
    return Guard(state_, exclusive);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
    if (!state_->try_take(false)) return std::nullopt;
    return Guard(state_, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
    if (!state_->try_take(true)) return std::nullopt;
    return Guard(state_, true);
}

// Includes readers that were granted a hold but have not resumed yet.
std::size_t AsyncRwLock::readers() const {
    std::lock_guard lock(state_->mutex);
    return state_->readers;
}

bool AsyncRwLock::writing() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer;
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace kelo::runtime
