// The single-value broadcast: latest value for every receiver, a version per send, waiting for
// a change, and racing an operation against it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/abort_on_change.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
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

// The operation's value, or nothing when the watch changes first; the change aborts the
// operation, and one from before the call starts nothing.
TEST(AbortOnChange, TheOperationOrTheChangeWhicheverComesFirst) {
    Runtime rt;
    auto [tx, rx] = watch_channel(false);
    auto gate = std::make_shared<Queue<int>>(4);

    std::promise<AbortableOutcome<int>> quick;
    rt.spawn([rx = rx, &quick]() -> Task<void> {
        auto op = []() -> Task<int> { co_return 5; };
        quick.set_value(co_await abort_on_change(op, rx));
    });
    auto value = quick.get_future().get();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::optional<int>(5));

    // An operation that never ends gives way to a change, and is ended with it.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto gone = std::make_shared<std::promise<void>>();
    std::promise<AbortableOutcome<int>> held;
    rt.spawn([rx = rx, gate, started, gone, &held]() -> Task<void> {
        auto op = [gate, started, gone]() -> Task<int> {
            struct Gone {
                std::shared_ptr<std::promise<void>> done;
                ~Gone() { done->set_value(); }
            } on_exit{gone};
            ++*started;
            auto item = co_await gate->pop();
            co_return item.value_or(0);
        };
        held.set_value(co_await abort_on_change(op, rx));
    });
    auto result = held.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    tx.send(true);
    auto stopped = result.get();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, std::nullopt);
    EXPECT_EQ(gone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(started->load(), 1);

    // The change above was never marked as seen by this receiver: nothing starts.
    std::promise<AbortableOutcome<int>> late;
    rt.spawn([rx = rx, started, &late]() -> Task<void> {
        auto op = [started]() -> Task<int> {
            ++*started;
            co_return 1;
        };
        late.set_value(co_await abort_on_change(op, rx));
    });
    auto nothing = late.get_future().get();
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_EQ(started->load(), 1);
}

// An operation that throws ends the wait with what it threw, as a blocking job's join error
// does: the waiter is not left waiting for a change that may never come.
TEST(AbortOnChange, AThrowingOperationEndsTheWaitWithItsText) {
    Runtime rt;
    auto [tx, rx] = watch_channel(false);
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a std::exception", [] { throw std::runtime_error("provider broke"); }, "provider broke"},
        {"anything else", [] { throw 7; }, "task panicked"},
    };
    for (const auto& c : cases) {
        std::promise<AbortableOutcome<int>> done;
        rt.spawn([rx = rx, fail = c.fail, &done]() -> Task<void> {
            auto op = [fail]() -> Task<int> {
                fail();
                co_return 1;
            };
            done.set_value(co_await abort_on_change(op, rx));
        });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        auto outcome = future.get();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace kelo::runtime
