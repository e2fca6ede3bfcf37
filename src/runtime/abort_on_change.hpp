// Racing an operation against a watch channel, such as a stop signal: whichever comes first
// ends the wait, and a change aborts the operation, so that a model call that never answers or
// a wait of any length gives way to a stop at once and nothing of it goes on afterwards.
//
//   auto reply = co_await runtime::abort_on_change(std::move(ask), stop_rx);
//   if (!reply) co_return failed(reply.error());   // the operation threw
//   if (!*reply) co_return stopped();              // the stop came first
//   use(std::move(**reply));
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/result.hpp"

namespace kelo::runtime {

// The operation's value; nothing when the watch changed first; or the text of what the
// operation threw.
template <class T>
using AbortableOutcome = support::Result<std::optional<T>, std::string>;

// `factory` is called once, inside a task of its own, and returns a Task<T>; it owns (captures
// by value) everything the operation uses. A change of `watch` that it had not marked as seen
// (also one from before the call, which starts nothing) ends the wait with nothing and aborts
// the operation at its next suspension point. An operation that throws ends the wait with the
// runtime's description of the exception, as run_blocking does for a job.
template <class F, class W, class T = typename std::invoke_result_t<F&>::value_type>
Task<AbortableOutcome<T>> abort_on_change(F factory, WatchReceiver<W> watch) {
    if (watch.has_changed()) co_return std::optional<T>();
    using Ending = std::optional<AbortableOutcome<T>>;  // nothing: the watch changed
    auto outcome = std::make_shared<Queue<Ending>>(2);
    Runtime* rt = Runtime::current();
    if (rt == nullptr) rt = &global();
    auto operate = [outcome, factory = std::move(factory)]() mutable -> Task<void> {
        std::exception_ptr thrown;
        try {
            T value = co_await factory();
            (void)outcome->try_push(Ending(AbortableOutcome<T>(std::optional<T>(std::move(value)))));
            co_return;
        } catch (...) {
            thrown = std::current_exception();
        }
        // An aborted operation throws too; nobody waits for it then.
        (void)outcome->try_push(Ending(AbortableOutcome<T>(support::err(describe_exception(thrown)))));
    };
    const AbortHandle operation = spawn_abortable(*rt, std::move(operate));
    auto wait_for_change = [outcome, watch = std::move(watch)]() mutable -> Task<void> {
        co_await watch.changed();
        (void)outcome->try_push(Ending());
    };
    const AbortHandle watcher = spawn_abortable(*rt, std::move(wait_for_change));
    // Both end with the wait, also when the waiting task is aborted itself. Aborting an operation
    // that has ended does nothing.
    struct EndBoth {
        const AbortHandle& operation;
        const AbortHandle& watcher;
        ~EndBoth() {
            watcher.abort();
            operation.abort();
        }
    } end_both{operation, watcher};
    std::optional<Ending> first = co_await outcome->pop();
    if (!first || !*first) co_return std::optional<T>();
    co_return std::move(**first);
}

}  // namespace kelo::runtime
