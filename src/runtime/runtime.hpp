// The asynchronous runtime: one io_context served by a small pool of worker threads, and a
// growable pool of blocking threads for UI Automation, input and capture work.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace kelo::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
public:
    struct Options {
        std::size_t workers = 2;           // io_context threads
        std::size_t blocking_max = 64;     // upper bound of blocking threads
    };
    explicit Runtime(Options options);
    Runtime();
    ~Runtime();  // stops the io_context and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() const;

    // Starts a detached task; its handle is dropped. An exception escaping it is logged
    // and swallowed.
    void spawn(Task<void> task);

    // Runs fn on a blocking thread; never blocks a worker.
    void post_blocking(std::function<void()> fn);

    std::size_t blocking_threads() const;  // for tests: threads the blocking pool has made

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use with default options.
Runtime& global();

namespace detail {
// Runs job on the blocking pool and resumes the caller on its own executor. The job's thrown
// exception is returned as its text. Honours cancellation: an aborted awaiter resumes with
// the abort at once (the job runs to its end on its thread, its result discarded).
Task<support::Result<void, std::string>> run_blocking_erased(std::function<void()> job);
}  // namespace detail

// Awaits fn() on the blocking pool. fn receives nothing by reference from the coroutine's
// frame: capture copies. A thrown exception becomes the error text ("join error" text).
template <class F>
auto run_blocking(F fn) -> Task<support::Result<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_return co_await detail::run_blocking_erased(std::move(fn));
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        auto done = co_await detail::run_blocking_erased([fn = std::move(fn), slot]() mutable {
            slot->emplace(fn());
        });
        if (!done) co_return support::err(std::move(done).error());
        co_return std::move(**slot);
    }
}

// A task that can be aborted from outside; the abort takes effect at the task's next
// suspension point (the awaited operation fails with operation_aborted and the coroutine
// unwinds). Aborting twice, or after the end, does nothing.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;
    bool finished() const;
    // Waits (blocking) until the task has ended, for tests and shut-down.
    void join() const;

    struct State;
    explicit AbortHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

AbortHandle spawn_abortable(Runtime& rt, Task<void> task);

// True when the calling coroutine has been aborted; lets long loops check between steps.
Task<bool> aborted();

}  // namespace kelo::runtime
