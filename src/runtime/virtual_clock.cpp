// The clock of tests: time moves only through advance() (or, with auto_advance, to each new
// sleeper's deadline), and every sleeper, coroutine or thread, waits in one deadline-ordered list.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/waiter.hpp"
#include "support/numeric.hpp"

namespace kelo::runtime {

namespace {

// A default-constructed time point stays in the past of every virtual "now".
constexpr SteadyTime kSteadyStart = SteadyTime{} + std::chrono::hours(1);

struct ThreadSleeper {
    std::condition_variable woken_cv;
    bool woken = false;
};

}  // namespace

struct VirtualClock::State {
    struct Sleeper {
        detail::WaiterPtr coroutine;
        std::shared_ptr<ThreadSleeper> thread;
    };
    using Key = std::pair<SteadyTime, std::uint64_t>;

    explicit State(Options options)
        : system_base(options.start_system), auto_advance(options.auto_advance) {}

    // Moves time to t (never back) and takes every sleeper that is due, in deadline order
    // (sleepers with the same deadline in the order they began). Threads are woken here;
    // the coroutines are returned, to be woken outside the lock.
    std::vector<detail::WaiterPtr> advance_to_locked(SteadyTime t) {
        now = std::max(now, t);
        std::vector<detail::WaiterPtr> due;
        auto it = sleepers.begin();
        for (; it != sleepers.end() && it->first.first <= now; ++it) {
            if (auto& thread = it->second.thread) {
                thread->woken = true;
                thread->woken_cv.notify_one();
            } else {
                due.push_back(std::move(it->second.coroutine));
            }
        }
        sleepers.erase(sleepers.begin(), it);
        sleepers_changed.notify_all();
        return due;
    }

    // Enlists a sleeper until `deadline`; returns the coroutines that are due as a result.
    std::vector<detail::WaiterPtr> enlist_locked(SteadyTime deadline, Sleeper sleeper) {
        sleepers.emplace(Key{deadline, next_sequence++}, std::move(sleeper));
        sleepers_changed.notify_all();
        if (auto_advance) return advance_to_locked(deadline);
        return {};
    }

    mutable std::mutex mutex;
    mutable std::condition_variable sleepers_changed;
    SteadyTime now = kSteadyStart;
    SystemTime system_base;
    SteadyTime steady_at_system_base = kSteadyStart;
    const bool auto_advance;
    std::uint64_t next_sequence = 0;
    std::map<Key, Sleeper> sleepers;
};

namespace {

void wake_all(const std::vector<detail::WaiterPtr>& due) {
    for (const auto& waiter : due) waiter->wake();
}

// A free coroutine holding the state, so a clock may be dropped while coroutines sleep on it.
boost::asio::awaitable<void> sleep_on(std::shared_ptr<VirtualClock::State> state, Duration d) {
    std::weak_ptr<VirtualClock::State> weak = state;
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice.
    std::function<void(const detail::WaiterPtr&)> enlist = [state, d](const detail::WaiterPtr& waiter) {
        std::vector<detail::WaiterPtr> due;
        {
            std::lock_guard lock(state->mutex);
            if (!waiter->pending()) return;  // cancelled before it got here
            const SteadyTime deadline = support::saturating_add(state->now, d);
            if (deadline <= state->now) {
                due.push_back(waiter);
            } else {
                due = state->enlist_locked(deadline, VirtualClock::State::Sleeper{waiter, nullptr});
            }
        }
        wake_all(due);
    };
    std::function<void(const detail::WaiterPtr&)> withdraw = [weak](const detail::WaiterPtr& waiter) {
        auto clock = weak.lock();
        if (!clock) return;
        std::lock_guard lock(clock->mutex);
        auto it = std::find_if(clock->sleepers.begin(), clock->sleepers.end(),
                               [&](const auto& entry) { return entry.second.coroutine == waiter; });
        if (it == clock->sleepers.end()) return;
        clock->sleepers.erase(it);
        clock->sleepers_changed.notify_all();
    };
    co_await detail::wait(std::move(enlist), std::move(withdraw));
}

}  // namespace

VirtualClock::VirtualClock() : VirtualClock(Options{}) {}

VirtualClock::VirtualClock(Options options) : state_(std::make_shared<State>(options)) {}

VirtualClock::~VirtualClock() = default;

SteadyTime VirtualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

SystemTime VirtualClock::system_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->system_base +
           std::chrono::duration_cast<SystemTime::duration>(state_->now - state_->steady_at_system_base);
}

boost::asio::awaitable<void> VirtualClock::sleep(Duration d) { return sleep_on(state_, d); }

void VirtualClock::sleep_blocking(Duration d) {
    auto sleeper = std::make_shared<ThreadSleeper>();
    std::vector<detail::WaiterPtr> due;
    {
        std::lock_guard lock(state_->mutex);
        const SteadyTime deadline = support::saturating_add(state_->now, d);
        if (deadline <= state_->now) return;
        due = state_->enlist_locked(deadline, State::Sleeper{nullptr, sleeper});
    }
    wake_all(due);
    std::unique_lock lock(state_->mutex);
    sleeper->woken_cv.wait(lock, [&] { return sleeper->woken; });
}

void VirtualClock::advance(Duration d) {
    std::vector<detail::WaiterPtr> due;
    {
        std::lock_guard lock(state_->mutex);
        due = state_->advance_to_locked(support::saturating_add(state_->now, d));
    }
    wake_all(due);
}

void VirtualClock::set_system_now(SystemTime t) {
    std::lock_guard lock(state_->mutex);
    state_->system_base = t;
    state_->steady_at_system_base = state_->now;
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

void VirtualClock::wait_for_sleepers(std::size_t n) const {
    std::unique_lock lock(state_->mutex);
    state_->sleepers_changed.wait(lock, [&] { return state_->sleepers.size() >= n; });
}

}  // namespace kelo::runtime
