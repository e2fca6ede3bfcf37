// The asynchronous runtime: one io_context served by a small pool of worker threads, and a
// growable pool of blocking threads for UI Automation, input and capture work.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace kelo::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
// Runs job on the blocking pool (of the runtime running the caller, else the global one) and
// resumes the caller on its own executor. The job's thrown exception is returned as its text
// (what(), or "task panicked" for anything else). Honours cancellation: an aborted awaiter
// resumes with the abort (operation_aborted) at once; the job runs to its end on its thread
// and its result is discarded.
Task<support::Result<void, std::string>> run_blocking_erased(std::function<void()> job);

// Owns the callable in the coroutine's frame, so its captures live as long as the task.
template <class F>
Task<void> call_owned(F f) {
    co_await f();
}
}  // namespace detail

// A callable that starts a task: `[captures]() -> Task<void> { ... }`, passed itself, not called.
template <class F>
concept TaskFactory = std::is_invocable_r_v<Task<void>, F&>;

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
    // and swallowed. Each task runs on a strand of its own, so the branches it awaits in
    // parallel never run at the same time as each other or as its own code.
    void spawn(Task<void> task);
    // The same for a lambda with captures: the lambda is kept alive for the task's whole run
    // (calling a capturing lambda on the spot would leave the task with dead captures).
    template <TaskFactory F>
    void spawn(F factory) { spawn(detail::call_owned(std::move(factory))); }

    // Runs fn on a blocking thread; never blocks a worker.
    void post_blocking(std::function<void()> fn);

    std::size_t blocking_threads() const;  // for tests: threads the blocking pool has made

    // The runtime whose worker thread calls this, or null on any other thread.
    static Runtime* current();

private:
    friend Task<support::Result<void, std::string>> detail::run_blocking_erased(std::function<void()>);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use with default options.
Runtime& global();

// Awaits fn() on the blocking pool. fn receives nothing by reference from the coroutine's
// frame: capture copies. A thrown exception becomes the error text ("join error" text).
//
// g++ 12 destroys twice an aggregate temporary, such as a capturing lambda, that is created in
// a full-expression containing co_await. Name the job first when it captures anything with a
// destructor (a string, a shared_ptr):
//   auto job = [hwnd, text] { return type_text(hwnd, text); };
//   auto typed = co_await run_blocking(std::move(job));
template <class F>
auto run_blocking(F fn) -> Task<support::Result<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> job = std::move(fn);
        co_return co_await detail::run_blocking_erased(std::move(job));
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        std::function<void()> job = [fn = std::move(fn), slot]() mutable { slot->emplace(fn()); };
        KELO_CO_TRY_VOID(co_await detail::run_blocking_erased(std::move(job)));
        co_return std::move(**slot);
    }
}

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<support::Result<T, E>> : std::true_type {};
}  // namespace detail

// What a task that could not get the memory it asked for is said to have failed with, in place
// of the allocator's what() ("std::bad_alloc"), which tells an operator nothing.
inline constexpr std::string_view kOutOfMemoryText = "the program ran out of memory";

// The runtime's description of a thrown exception: kOutOfMemoryText for an allocation failure,
// its what() for any other std::exception, or "task panicked" for anything that is not one.
std::string describe_exception(const std::exception_ptr& error);

// The text a job that threw fails with: "Task join error: {what}", `what` the runtime's
// description of the failure (run_blocking's error).
std::string join_error_text(const std::string& what);

// A `to_error` for run_blocking_result: the error `make` builds of join_error_text, e.g.
// join_error(&WorkflowError::capture_failed).
template <class Make>
auto join_error(Make make) {
    return [make](const std::string& what) { return std::invoke(make, join_error_text(what)); };
}

// Awaits on the blocking pool a job that returns a support::Result<T, E>, as that one Result: a
// job that threw fails with `to_error(what)`, given the runtime's description of the failure; by
// default E built from join_error_text(what). Name the job first, as for run_blocking:
//   auto job = [hwnd] { return read_tree(hwnd); };
//   KELO_CO_TRY(tree, co_await runtime::run_blocking_result(std::move(job)));
template <class F, class ToError>
    requires detail::IsResult<std::invoke_result_t<F>>::value
auto run_blocking_result(F fn, ToError to_error) -> Task<std::invoke_result_t<F>> {
    auto joined = co_await run_blocking(std::move(fn));
    if (!joined) co_return support::err(to_error(std::move(joined).error()));
    co_return std::move(joined).value();
}

template <class F>
    requires detail::IsResult<std::invoke_result_t<F>>::value
auto run_blocking_result(F fn) -> Task<std::invoke_result_t<F>> {
    using E = typename std::invoke_result_t<F>::error_type;
    return run_blocking_result(std::move(fn), [](const std::string& what) { return E(join_error_text(what)); });
}

// Parks the caller until the `resume` handed to `start` is called (once, from any thread: the end
// of an operation that runs elsewhere, such as a network transfer). An aborted awaiter calls
// `cancel` (on its own strand) and resumes at once with the abort (operation_aborted); a
// `resume` after that does nothing. Neither callable may refer to the caller's frame.
Task<void> await_resumption(std::function<void(std::function<void()> resume)> start, std::function<void()> cancel);

// A task that can be aborted from outside; the abort takes effect at the task's next
// suspension point (the awaited operation fails with operation_aborted and the coroutine
// unwinds; a task that catches it fails again at each later await). Aborting twice, or after
// the end, does nothing. An aborted task that ends with operation_aborted is not logged as a
// failure.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;
    // True once the task has ended: returned, thrown, aborted, or dropped by a runtime that
    // shut down before the task ended.
    bool finished() const;
    // Waits (blocking) until the task has ended, for tests and shut-down. Never call it on a
    // worker of the task's runtime.
    void join() const;

    struct State;
    explicit AbortHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

AbortHandle spawn_abortable(Runtime& rt, Task<void> task);
template <TaskFactory F>
AbortHandle spawn_abortable(Runtime& rt, F factory) {
    return spawn_abortable(rt, detail::call_owned(std::move(factory)));
}

// Lets long loops check between steps: `if (co_await aborted()) ...`. Awaiting anything in an
// aborted coroutine fails with operation_aborted while Asio's throw-if-cancelled is on (the
// default), so there the loop unwinds at this await; with it turned off this returns true.
// False in a task that was not aborted.
Task<bool> aborted();

}  // namespace kelo::runtime
