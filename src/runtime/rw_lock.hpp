// An asynchronous read-write lock: any number of readers or one writer. Coroutines await it
// without blocking a thread; a plain thread (the main thread, say) may block on it instead.
// Requests are served in arrival order, and a waiting writer holds back readers that come after
// it, so a writer is never starved by a stream of readers. A cancelled waiter (an aborted task)
// leaves the queue without taking the lock.
//
//   runtime::AsyncRwLock lock;
//   {
//       auto reading = co_await lock.read();     // shared
//       copy = value;
//   }                                           // released here
//   auto writing = co_await lock.write();       // exclusive
//
// Hold it only for short copies and swaps: never across a request, a sleep or an event.
// Take a guard in a statement of its own (`auto g = co_await lock.read();`): g++ 12 destroys the
// guard twice when the co_await sits inside a conditional expression (`c ? co_await a : ...`).
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kelo::runtime {

class AsyncRwLock {
public:
    struct State;

    // Releases its hold when destroyed (or moved from and then destroyed: only once).
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool exclusive() const { return exclusive_; }

    private:
        friend class AsyncRwLock;
        Guard(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
        void release();

        std::shared_ptr<State> state_;
        bool exclusive_;
    };

    AsyncRwLock();
    ~AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Waits for a shared (resp. exclusive) hold. An aborted waiter fails with
    // operation_aborted and holds nothing.
    boost::asio::awaitable<Guard> read();
    boost::asio::awaitable<Guard> write();

    // Blocks the calling thread until the hold is granted. Never call it on a runtime worker.
    Guard read_blocking();
    Guard write_blocking();

    // The hold, if it can be had at once.
    std::optional<Guard> try_read();
    std::optional<Guard> try_write();

    // For tests: what the lock is doing now.
    std::size_t readers() const;
    bool writing() const;
    std::size_t waiting() const;

private:
    boost::asio::awaitable<Guard> acquire(bool exclusive);
    Guard acquire_blocking(bool exclusive);

    std::shared_ptr<State> state_;
};

}  // namespace kelo::runtime
