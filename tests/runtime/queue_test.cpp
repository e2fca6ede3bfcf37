// The bounded queue: capacity, close, and a consumer whose pop was cancelled.
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

// Items come out in the order they went in, and a refused push leaves the contents alone: the size
// stays 2 and the first "c" does not turn up later.
TEST(Queue, RefusesPushesBeyondItsCapacityUntilSomethingIsTaken) {
    Queue<std::string> queue(2);
    EXPECT_EQ(queue.capacity(), 2u);
    EXPECT_TRUE(queue.try_push("a").ok());
    EXPECT_TRUE(queue.try_push("b").ok());
    auto full = queue.try_push("c");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), QueueError::Full);
    EXPECT_EQ(queue.size(), 2u);

    // Taking one item frees exactly one place, which the second attempt at "c" fills behind "b".
    EXPECT_EQ(queue.try_pop(), "a");
    EXPECT_TRUE(queue.try_push("c").ok());
    EXPECT_EQ(queue.try_pop(), "b");
    EXPECT_EQ(queue.try_pop(), "c");
    // An empty queue that is still open also answers nullopt here, so try_pop alone does not tell
    // empty from closed.
    EXPECT_EQ(queue.try_pop(), std::nullopt);

    Queue<int> tiny(0);  // taken as 1
    EXPECT_TRUE(tiny.try_push(1).ok());
    EXPECT_FALSE(tiny.try_push(2).ok());
}

TEST(Queue, CloseKeepsWhatIsBufferedAndThenEnds) {
    Runtime rt;
    auto queue = std::make_shared<Queue<int>>(4);
    EXPECT_TRUE(queue->try_push(1).ok());
    EXPECT_TRUE(queue->try_push(2).ok());
    // Closing stops pushes at once, although two of the four places are free: the refusal below is
    // Closed, not Full.
    queue->close();
    EXPECT_TRUE(queue->closed());
    auto refused = queue->try_push(3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), QueueError::Closed);

    // The loop takes 1 and 2 and ends at the first empty optional. If close had dropped the
    // buffer, the result would be an empty vector.
    auto drained = block_on(rt, [queue]() -> Task<std::vector<int>> {
        std::vector<int> items;
        while (auto item = co_await queue->pop()) items.push_back(*item);
        // Still the end on every later pop.
        auto again = co_await queue->pop();
        EXPECT_FALSE(again.has_value());
        co_return items;
    });
    EXPECT_EQ(drained, (std::vector<int>{1, 2}));
}

TEST(Queue, CloseWakesAWaitingConsumer) {
    Runtime rt;
    auto queue = std::make_shared<Queue<int>>(4);
    std::latch popping(1);
    auto consumer = spawn_abortable(rt, [queue, &popping]() -> Task<void> {
        // Opened just before the pop, so close() may come shortly before the consumer suspends or
        // after it. Both orders must end in an empty optional.
        popping.count_down();
        auto item = co_await queue->pop();
        EXPECT_FALSE(item.has_value());
    });
    popping.wait();
    queue->close();
    // Returns once the consumer has ended; a close that woke nobody would hang here.
    consumer.join();
}

TEST(Queue, ACancelledPopLeavesTheQueueWorking) {
    Runtime rt;
    auto queue = std::make_shared<Queue<int>>(1);

    // Aborted while waiting.
    std::latch popping(1);
    auto consumer = spawn_abortable(rt, [queue, &popping]() -> Task<void> {
        popping.count_down();
        (void)co_await queue->pop();
        // Nothing was pushed and the queue is still open, so this line is reached only if the
        // abort made pop return normally instead of ending the coroutine.
        ADD_FAILURE() << "the aborted pop returned";
    });
    popping.wait();
    consumer.abort();
    consumer.join();

    // Timed out through a race with a sleep, as a prompt-answer wait does.
    auto clock = std::make_shared<VirtualClock>();
    std::latch raced(1);
    bool timed_out = false;
    rt.spawn([queue, clock, &raced, &timed_out]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The operator finishes with whichever side completes first and cancels the other. The
        // index names the winner: 0 for the pop, 1 for the sleep. Nobody pushes, so the pop is the
        // side that gets cancelled.
        auto winner = co_await (queue->pop() || clock->sleep(5s));
        timed_out = winner.index() == 1;
        raced.count_down();
    });
    // The sleep must be registered before time moves, or its deadline would lie 5 s after the
    // advance and the race would never end.
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    raced.wait();
    EXPECT_TRUE(timed_out);

    // Neither cancelled consumer took a slot or an item.
    EXPECT_TRUE(queue->try_push(7).ok());
    EXPECT_EQ(queue->try_push(8).error(), QueueError::Full);
    auto item = block_on(rt, [queue]() -> Task<std::optional<int>> { co_return co_await queue->pop(); });
    EXPECT_EQ(item, 7);
    EXPECT_TRUE(queue->try_push(9).ok());
}

// 800 items pass through 8 places, so producers meet a full queue often. Only the order within one
// producer is checked, since the threads interleave freely.
TEST(Queue, DeliversEveryItemFromManyProducersInEachProducersOrder) {
    Runtime rt(Runtime::Options{.workers = 3, .blocking_max = 1});
    constexpr int kProducers = 4;
    constexpr int kItems = 200;
    auto queue = std::make_shared<Queue<std::pair<int, int>>>(8);
    auto received = std::make_shared<std::vector<std::pair<int, int>>>();
    // The consumer alone writes the vector, and the test reads it after this latch opens, so it
    // needs no lock.
    std::latch consumed(1);
    rt.spawn([queue, received, &consumed]() -> Task<void> {
        while (auto item = co_await queue->pop()) received->push_back(*item);
        consumed.count_down();
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([queue, p] {
            for (int i = 0; i < kItems; ++i) {
                // A full queue refuses; the producer tries again.
                while (!queue->try_push({p, i}).ok()) std::this_thread::yield();
            }
        });
    }
    // Producers must be done before the close: a push refused as Closed would be retried by their
    // loop forever.
    for (auto& producer : producers) producer.join();
    queue->close();
    consumed.wait();

    ASSERT_EQ(received->size(), static_cast<std::size_t>(kProducers * kItems));
    // Holds the index expected next from each producer. After (2,0) and (2,1), next[2] is 2; a
    // lost, doubled or swapped item breaks the match.
    std::vector<int> next(kProducers, 0);
    for (const auto& [p, i] : *received) {
        EXPECT_EQ(i, next[static_cast<std::size_t>(p)]);
        next[static_cast<std::size_t>(p)] = i + 1;
    }
}

}  // namespace
}  // namespace kelo::runtime
