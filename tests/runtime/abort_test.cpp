// Abortable tasks: the abort ends the await the task is suspended in, and every await after it.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelo::runtime {
namespace {

using namespace std::chrono_literals;

bool is_abort(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

// Awaits `step` and reports how the await ended.
Task<std::string> outcome_of(std::function<Task<void>()> step) {
    try {
        co_await step();
        co_return "completed";
    } catch (const boost::system::system_error& e) {
        co_return is_abort(e) ? "aborted" : e.what();
    }
}

Task<void> no_suspension() { co_return; }

struct AbortFixture : ::testing::Test {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    Queue<int> queue{4};
    testing::Gate release_job;
    Runtime rt{Runtime::Options{.workers = 2, .blocking_max = 4}};

    ~AbortFixture() override { release_job.open(); }
};

TEST_F(AbortFixture, AbortEndsTheAwaitTheTaskIsSuspendedIn) {
    struct Case {
        const char* name;
        std::function<Task<void>()> step;
    };
    const std::vector<Case> cases = {
        {"steady sleep", [] { return steady_clock()->sleep(1h); }},
        {"virtual sleep", [this] { return clock->sleep(1h); }},
        {"run_blocking",
         [this]() -> Task<void> {
             (void)co_await run_blocking([&gate = release_job] { gate.wait(); });
         }},
        {"queue pop", [this]() -> Task<void> { (void)co_await queue.pop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::latch reached(1);
        std::string outcome;
        std::atomic<bool> passed{false};
        auto handle = spawn_abortable(rt, [&, step = c.step]() -> Task<void> {
            reached.count_down();
            outcome = co_await outcome_of(step);
            co_await no_suspension();  // an aborted task stops at its next await
            passed = true;
        });
        // The abort is delivered on the task's strand, so after it has suspended.
        reached.wait();
        handle.abort();
        handle.join();
        EXPECT_TRUE(handle.finished());
        EXPECT_EQ(outcome, "aborted");
        EXPECT_FALSE(passed);
    }
    EXPECT_EQ(clock->sleepers(), 0u);

    // The held blocking job still runs to its end, and the pool and the queue still work.
    release_job.open();
    auto after = testing::block_on(rt, [this]() -> Task<int> {
        auto r = co_await run_blocking([] { return 5; });
        EXPECT_TRUE(queue.try_push(*r).ok());
        co_return (co_await queue.pop()).value_or(-1);
    });
    EXPECT_EQ(after, 5);
}

TEST_F(AbortFixture, AbortBeforeTheFirstSuspensionStopsTheTaskThere) {
    Runtime single{Runtime::Options{.workers = 1, .blocking_max = 1}};
    // Hold the only worker so the task cannot start before the abort is requested.
    testing::Gate hold;
    std::latch holding(1);
    single.spawn([&]() -> Task<void> {
        holding.count_down();
        hold.wait();
        co_return;
    });
    holding.wait();

    std::atomic<bool> passed{false};
    auto handle = spawn_abortable(single, [this, &passed]() -> Task<void> {
        co_await clock->sleep(1s);
        passed = true;
    });
    handle.abort();
    EXPECT_FALSE(handle.finished());
    hold.open();
    handle.join();
    EXPECT_FALSE(passed);
    EXPECT_EQ(clock->sleepers(), 0u);
}

// Awaits each step in the calling task's own frame (where an abort throws) and notes the ends.
#define KELO_RECORD_STEPS(steps, outcomes)                                         \
    for (auto& step : steps) {                                                     \
        try {                                                                      \
            co_await step();                                                       \
            outcomes.push_back("completed");                                       \
        } catch (const boost::system::system_error& e) {                           \
            outcomes.push_back(is_abort(e) ? "aborted" : e.what());                \
        }                                                                          \
    }

TEST_F(AbortFixture, AnAbortedTaskFailsAtEveryLaterAwait) {
    using Steps = std::vector<std::function<Task<void>()>>;
    std::latch reached(1);
    std::vector<std::string> outcomes;
    auto handle = spawn_abortable(rt, [&]() -> Task<void> {
        reached.count_down();
        // The first step is where the abort lands; the task swallows it and carries on.
        const Steps checked = {
            [this] { return clock->sleep(1h); },
            no_suspension,
            []() -> Task<void> { (void)co_await aborted(); },
        };
        KELO_RECORD_STEPS(checked, outcomes);
        // With Asio's own check off, aborted() answers, and the runtime's awaits still refuse.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        const bool aborted_now = co_await aborted();
        outcomes.push_back(aborted_now ? "aborted() is true" : "aborted() is false");
        const Steps unchecked = {
            [this] { return clock->sleep(1s); },
            [] { return steady_clock()->sleep(1h); },
            []() -> Task<void> { (void)co_await run_blocking([] {}); },
            [this]() -> Task<void> { (void)co_await queue.pop(); },
            no_suspension,
        };
        KELO_RECORD_STEPS(unchecked, outcomes);
    });
    reached.wait();
    clock->wait_for_sleepers(1);
    handle.abort();
    handle.join();
    const std::vector<std::string> expected = {"aborted", "aborted", "aborted", "aborted() is true",
                                               "aborted", "aborted", "aborted", "aborted", "completed"};
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(AbortFixture, AbortingTwiceOrAfterTheEndDoesNothing) {
    AbortHandle none;
    none.abort();
    none.join();
    EXPECT_TRUE(none.finished());

    std::atomic<bool> answer_seen{false};
    auto done = spawn_abortable(rt, [&]() -> Task<void> {
        const bool was_aborted = co_await aborted();
        EXPECT_FALSE(was_aborted);
        answer_seen = true;
    });
    done.join();
    done.abort();
    done.abort();
    EXPECT_TRUE(done.finished());
    EXPECT_TRUE(answer_seen);

    auto sleeping = spawn_abortable(rt, [this]() -> Task<void> { co_await clock->sleep(1h); });
    clock->wait_for_sleepers(1);
    sleeping.abort();
    sleeping.abort();
    sleeping.join();
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(AbortFixture, EscapingFailuresAreLoggedButAnAbortIsNot) {
    testing::ScopedRecordingLogger logger;
    auto handle = spawn_abortable(rt, [this]() -> Task<void> { co_await clock->sleep(1h); });
    clock->wait_for_sleepers(1);
    handle.abort();
    handle.join();

    rt.spawn([]() -> Task<void> {
        co_await no_suspension();
        throw std::runtime_error("kaput");
    });
    auto failing = spawn_abortable(rt, []() -> Task<void> {
        co_await no_suspension();
        throw 7;
    });
    failing.join();
    auto lines = logger->wait_for_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        EXPECT_EQ(line.target, "kelo_lib::runtime");
        EXPECT_EQ(line.level, log::Level::Error);
        messages.push_back(line.message);
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_NE(messages[0].find("kaput"), std::string::npos);
    EXPECT_NE(messages[1].find("task panicked"), std::string::npos);
}

TEST(Spawn, KeepsTheCapturesOfALambdaForTheWholeTask) {
    auto clock = std::make_shared<VirtualClock>();
    Runtime rt;
    std::latch done(1);
    std::string seen;
    {
        std::string text(64, 'x');  // long enough to live on the heap
        rt.spawn([text, clock, &seen, &done]() -> Task<void> {
            co_await clock->sleep(1s);
            seen = text;
            done.count_down();
        });
    }
    clock->wait_for_sleepers(1);
    clock->advance(1s);
    done.wait();
    EXPECT_EQ(seen, std::string(64, 'x'));
}

TEST(Spawn, ARuntimeThatShutsDownEndsItsParkedTasks) {
    // Clock and queue outlive the runtime whose tasks wait on them.
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<Queue<int>>(2);
    AbortHandle sleeper, consumer;
    {
        Runtime rt;
        std::latch popping(1);
        sleeper = spawn_abortable(rt, [clock]() -> Task<void> { co_await clock->sleep(1h); });
        consumer = spawn_abortable(rt, [queue, &popping]() -> Task<void> {
            popping.count_down();
            (void)co_await queue->pop();
        });
        clock->wait_for_sleepers(1);
        popping.wait();
    }
    sleeper.join();
    consumer.join();
    EXPECT_TRUE(sleeper.finished());
    EXPECT_TRUE(consumer.finished());
    // Time moving on afterwards touches nothing of the dead runtime.
    clock->advance(2h);
    EXPECT_TRUE(queue->try_push(1).ok());
}

// A task woken from another thread may end, and its runtime with it, while the waking thread is
// still leaving the wake: nothing of the wake may touch the runtime after its lock is free.
TEST(Spawn, ARuntimeMayEndWhileTheThreadThatWokeItsTaskLeavesTheWake) {
    for (int round = 0; round < 200; ++round) {
        std::thread waker;
        {
            Runtime rt;
            testing::block_on(rt, [&]() -> Task<void> {
                co_await await_resumption([&](std::function<void()> resume) { waker = std::thread(resume); }, {});
            });
        }
        waker.join();
    }
}

}  // namespace
}  // namespace kelo::runtime
