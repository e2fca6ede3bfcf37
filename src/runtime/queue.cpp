#include "runtime/queue.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "runtime/waiter.hpp"

namespace kelo::runtime::detail {

struct QueueSignal::State {
    std::mutex mutex;
    std::uint64_t epoch = 0;
    std::vector<WaiterPtr> waiters;
};

QueueSignal::QueueSignal() : state_(std::make_shared<State>()) {}

QueueSignal::~QueueSignal() = default;

std::uint64_t QueueSignal::epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
}

boost::asio::awaitable<void> QueueSignal::wait(std::uint64_t seen) {
    // The coroutine keeps the state, not this signal: the queue may go while it waits.
    auto state = state_;
    std::weak_ptr<State> weak = state;
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice.
    std::function<void(const WaiterPtr&)> enlist = [state, seen](const WaiterPtr& waiter) {
        {
            std::lock_guard lock(state->mutex);
            if (!waiter->pending()) return;  // cancelled before it got here
            if (state->epoch == seen) {
                state->waiters.push_back(waiter);
                return;
            }
        }
        waiter->wake();
    };
    std::function<void(const WaiterPtr&)> withdraw = [weak](const WaiterPtr& waiter) {
        auto signal = weak.lock();
        if (!signal) return;
        std::lock_guard lock(signal->mutex);
        std::erase(signal->waiters, waiter);
    };
    co_await detail::wait(std::move(enlist), std::move(withdraw));
}

void QueueSignal::notify_all() {
    std::vector<WaiterPtr> waiters;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->epoch;
        waiters.swap(state_->waiters);
    }
    for (const auto& waiter : waiters) waiter->wake();
}

}  // namespace kelo::runtime::detail
