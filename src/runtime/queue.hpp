// A bounded queue between threads and coroutines: producers enqueue without waiting (prompt
// answers, audio chunks), one or more coroutines await items. Unlike an Asio channel, a cancelled
// pop leaves the queue fully usable, and close() keeps what is buffered: consumers drain it and
// then see the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace kelo::runtime {

enum class QueueError {
    Full,    // capacity items are waiting
    Closed,  // close() was called
};

namespace detail {
// Wakes the coroutines waiting for a queue to change. epoch() moves on with every notify, so a
// consumer that read it under the queue's lock cannot miss a push that follows.
class QueueSignal {
public:
    QueueSignal();
    ~QueueSignal();
    QueueSignal(const QueueSignal&) = delete;
    QueueSignal& operator=(const QueueSignal&) = delete;

    std::uint64_t epoch() const;
    // Returns once epoch() differs from seen; honours cancellation (operation_aborted).
    boost::asio::awaitable<void> wait(std::uint64_t seen);
    void notify_all();

    struct State;

private:
    std::shared_ptr<State> state_;
};
}  // namespace detail

template <class T>
class Queue {
public:
    // A capacity of 0 is taken as 1.
    explicit Queue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Enqueues without waiting; the value is dropped on failure.
    support::Result<void, QueueError> try_push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return support::err(QueueError::Closed);
            if (items_.size() >= capacity_) return support::err(QueueError::Full);
            items_.push_back(std::move(value));
        }
        signal_.notify_all();
        return {};
    }

    // The next item; nullopt once the queue is closed and drained. An aborted consumer fails
    // with operation_aborted and takes nothing.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                if (auto item = take_locked()) co_return std::move(item);
                if (closed_) co_return std::nullopt;
                seen = signal_.epoch();
            }
            co_await signal_.wait(seen);
        }
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // Ends the queue: pushes fail from now on; what is buffered can still be popped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        signal_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    detail::QueueSignal signal_;
};

}  // namespace kelo::runtime
