// Racing an operation against a watch channel: a model call that may hang forever must still
// give way at once to a stop.
//
//   auto reply = co_await runtime::unless_changed([client] { return client.analyze_task(...); }, stop_rx);
//   if (!reply) co_return stopped();          // the stop came first
//
// The operation runs as a task of its own. When the watch wins, the operation is not
// interrupted: it runs to its end (whatever it does on the way, such as recording its usage,
// still happens) and its result is dropped.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace kelo::runtime {

// `factory` is called once, inside the operation's own task, and must return a Task<T>; it
// should own (capture by value) everything the operation uses. Returns the operation's value,
// or nothing when `watch` saw a change (one it had not marked as seen) first.
template <class F, class W, class T = typename std::invoke_result_t<F&>::value_type>
Task<std::optional<T>> unless_changed(F factory, WatchReceiver<W> watch) {
    auto outcome = std::make_shared<Queue<std::optional<T>>>(2);
    Runtime* rt = Runtime::current();
    if (rt == nullptr) rt = &global();
    rt->spawn([outcome, factory = std::move(factory)]() mutable -> Task<void> {
        T value = co_await factory();
        (void)outcome->try_push(std::optional<T>(std::move(value)));
    });
    AbortHandle watcher = spawn_abortable(*rt, [outcome, watch = std::move(watch)]() mutable -> Task<void> {
        co_await watch.changed();
        (void)outcome->try_push(std::nullopt);
    });
    std::optional<std::optional<T>> first = co_await outcome->pop();
    watcher.abort();
    if (!first) co_return std::nullopt;
    co_return std::move(*first);
}

}  // namespace kelo::runtime
