// The single-value broadcast: latest value for every receiver, a version per send, waiting for
// a change, and racing an operation against it.
#include <gtest/gtest.h>

#include <future>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/until_changed.hpp"
#include "runtime/watch.hpp"

namespace kelo::runtime {
namespace {

TEST(Watch, ReceiversSeeTheLatestValueAndOnlyLaterSends) {
    auto [tx, rx] = watch_channel(false);
    EXPECT_FALSE(rx.borrow());
    EXPECT_FALSE(rx.has_changed());
    tx.send(true);
    auto late = tx.subscribe();  // made after the first send: it has not missed anything
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(late.borrow());
    EXPECT_TRUE(rx.borrow_and_update());
    EXPECT_FALSE(rx.has_changed());
    tx.send(true);  // the same value again still counts as a change
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(late.has_changed());
    EXPECT_EQ(rx.version(), 2u);
}

TEST(Watch, ChangedWakesAWaiter) {
    Runtime rt;
    auto [tx, rx] = watch_channel(0);
    std::promise<int> woke;
    rt.spawn([rx = rx, &woke]() mutable -> Task<void> {
        co_await rx.changed();
        woke.set_value(rx.borrow());
    });
    auto value = woke.get_future();
    EXPECT_EQ(value.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    tx.send(7);
    EXPECT_EQ(value.get(), 7);
}

TEST(UnlessChanged, TheOperationOrTheChangeWhicheverComesFirst) {
    Runtime rt;
    auto [tx, rx] = watch_channel(false);
    auto gate = std::make_shared<Queue<int>>(4);

    std::promise<std::optional<int>> quick;
    rt.spawn([rx = rx, &quick]() -> Task<void> {
        auto op = []() -> Task<int> { co_return 5; };
        quick.set_value(co_await unless_changed(op, rx));
    });
    EXPECT_EQ(quick.get_future().get(), 5);

    // An operation that never ends gives way to a change; it finishes later on its own.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::optional<int>> held;
    rt.spawn([rx = rx, gate, finished, &held]() -> Task<void> {
        auto op = [gate, finished]() -> Task<int> {
            auto item = co_await gate->pop();
            finished->store(true);
            co_return item.value_or(0);
        };
        held.set_value(co_await unless_changed(op, rx));
    });
    auto result = held.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    tx.send(true);
    EXPECT_EQ(result.get(), std::nullopt);
    ASSERT_TRUE(gate->try_push(1));
    for (int i = 0; i < 2000 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace kelo::runtime
