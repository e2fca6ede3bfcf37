// A single-value broadcast: one shared value that every receiver reads at its latest, and a
// version counter that moves on with every send. A receiver remembers the version it last
// marked as seen, so it can tell "changed since I looked" without waiting, or await the next
// change. Sends never wait and never fail.
//
//   auto [stop_tx, stop_rx] = runtime::watch_channel(false);
//   auto mine = stop_rx;                  // a copy reads the same value, with its own seen mark
//   stop_tx.send(true);
//   mine.has_changed();                   // true; mine.borrow() == true
//   co_await mine.changed();              // returns at once: a newer version is there
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/queue.hpp"

namespace kelo::runtime {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    QueueSignal signal;
};
}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchReceiver {
public:
    // The latest value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The latest value and its version, read together.
    std::pair<T, std::uint64_t> borrow_versioned() const {
        std::lock_guard lock(state_->mutex);
        return {state_->value, state_->version};
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    // The version this receiver last marked as seen (the channel's version when it was made).
    std::uint64_t seen() const { return seen_; }
    bool has_changed() const { return version() != seen_; }
    // Marks the latest version as seen and returns the latest value.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Returns once the channel holds a version other than the one last marked as seen, and
    // marks it. Honours cancellation (operation_aborted).
    boost::asio::awaitable<void> changed() {
        for (;;) {
            std::uint64_t epoch = 0;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return;
                }
                epoch = state_->signal.epoch();
            }
            co_await state_->signal.wait(epoch);
        }
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), seen_(state_->version) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    // Stores the value, advances the version and wakes every receiver awaiting a change.
    void send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->signal.notify_all();
    }
    // A new receiver whose seen mark is the current version.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_);
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace kelo::runtime
