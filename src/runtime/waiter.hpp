// Internal to the runtime's own .cpp files (it brings in Asio): a coroutine parked until another
// thread wakes it or the coroutine is cancelled. The virtual clock's sleepers, the queue's
// consumers and the blocking pool's awaiters are all built on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kelo::runtime::detail {

class WaiterRegistry;

// One parked coroutine. wake() resumes it on its own executor, later calls do nothing.
class Waiter {
public:
    struct Resumption {
        virtual ~Resumption() = default;
        // Posts the coroutine's resumption with ec to the coroutine's executor.
        virtual void post(boost::system::error_code ec) && = 0;
    };

    Waiter(std::unique_ptr<Resumption> resumption, std::shared_ptr<WaiterRegistry> registry);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True for the call that resumed the coroutine, false once it was resumed or discarded.
    bool wake(boost::system::error_code ec = {});
    bool pending() const;
    // Drops the parked coroutine without resuming it (its runtime is shutting down).
    void discard();

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Resumption> resumption_;
    std::shared_ptr<WaiterRegistry> registry_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The parked coroutines of one runtime. Whoever holds a waiter (a clock, a queue) may outlive the
// runtime, so the runtime discards what is still parked before its io_context goes away.
class WaiterRegistry {
public:
    void add(const WaiterPtr& waiter);
    void remove(const Waiter* waiter);
    void discard_all();

private:
    std::mutex mutex_;
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters_;
};

// The registry of the runtime whose worker thread runs the caller (null elsewhere); a runtime's
// worker threads install theirs.
std::shared_ptr<WaiterRegistry> current_waiter_registry();
void set_current_waiter_registry(std::shared_ptr<WaiterRegistry> registry);

// Parks the calling coroutine. `enlist` makes the waiter reachable for whoever wakes it (or wakes
// it at once); it runs after the waiter is armed for cancellation and must not touch the caller's
// frame. A cancellation of the caller claims the waiter, calls `withdraw` so that the holder
// forgets it, and resumes the caller with operation_aborted. A caller that is already cancelled
// fails with operation_aborted without parking.
boost::asio::awaitable<void> wait(std::function<void(const WaiterPtr&)> enlist,
                                  std::function<void(const WaiterPtr&)> withdraw);

// Throws operation_aborted when the calling coroutine has been cancelled, whether or not the
// coroutine has turned off Asio's own throw-if-cancelled check.
boost::asio::awaitable<void> throw_if_cancelled_now();

[[noreturn]] void throw_operation_aborted();

}  // namespace kelo::runtime::detail
