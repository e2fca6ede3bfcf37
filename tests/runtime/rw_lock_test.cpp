/*
 * Checks who may hold an AsyncRwLock together, who has to wait and in what order waiters get in.
 * Most tests start coroutines that take the lock and keep it until the test thread lets them go,
 * and the test follows them through atomic flags and the lock's own counters. Each step is
 * confirmed by polling before the next begins, because the order in which tasks reach the lock is
 * what decides the outcome. The last test drops this control and lets many tasks compete, looking
 * for a reader that sees a half-finished write.
 */
#include "runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace kelo::runtime {
namespace {

using namespace std::chrono_literals;

// Polls (real time) until cond holds; a hang becomes a failure.
template <class F>
bool eventually(F cond) {
    // 4000 rounds of at least 1 ms each, so a condition that never comes true fails after four
    // seconds or a little more.
    for (int i = 0; i < 4000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A coroutine that takes the lock, reports it, and keeps it until told to let go.
struct Holder {
    // Can be fulfilled once only; a second set_value would throw.
    std::promise<void> let_go;
    // Built from let_go, so it must stay declared after it: members are initialized in order of
    // declaration.
    std::shared_future<void> released = let_go.get_future().share();
    // Set once the lock is taken and not cleared on release, so it means "has got the lock", not
    // "has it now".
    std::atomic<bool> holding{false};
    // Set while the guard still exists; the lock is freed a moment later, when the coroutine ends.
    // Tests that need the lock free therefore poll the lock itself.
    std::atomic<bool> done{false};
};

void spawn_holder(Runtime& rt, AsyncRwLock& lock, bool exclusive, std::shared_ptr<Holder> h) {
    rt.spawn([&lock, exclusive, h]() -> Task<void> {
        // An optional, because the guard is made in one of two branches and has to live on past
        // both, to the end of the coroutine.
        std::optional<AsyncRwLock::Guard> guard;
        if (exclusive) {
            guard.emplace(co_await lock.write());
        } else {
            guard.emplace(co_await lock.read());
        }
        h->holding = true;
        // The wait on the future blocks, so it runs on a pool thread. On a worker, a few holders
        // would stop the other tasks from running.
        auto job = [h] { h->released.wait(); };
        (void)co_await run_blocking(std::move(job));
        h->done = true;
    });
}

TEST(AsyncRwLock, ReadersShareAndAWriterWaitsForThemAll) {
    Runtime rt;
    AsyncRwLock lock;
    auto r1 = std::make_shared<Holder>();
    auto r2 = std::make_shared<Holder>();
    auto w = std::make_shared<Holder>();
    spawn_holder(rt, lock, false, r1);
    spawn_holder(rt, lock, false, r2);
    ASSERT_TRUE(eventually([&] { return r1->holding && r2->holding; }));
    EXPECT_EQ(lock.readers(), 2u);

    spawn_holder(rt, lock, true, w);
    // The writer must be queued before the first reader leaves, or the check that it does not hold
    // the lock would prove nothing.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    r1->let_go.set_value();
    ASSERT_TRUE(eventually([&] { return r1->done.load(); }));
    // One of the two readers is gone, but r2 has not been told to let go, so the writer cannot be
    // in.
    EXPECT_FALSE(w->holding);
    r2->let_go.set_value();
    ASSERT_TRUE(eventually([&] { return w->holding.load(); }));
    EXPECT_TRUE(lock.writing());
    EXPECT_FALSE(lock.try_read());
    w->let_go.set_value();
    ASSERT_TRUE(eventually([&] { return !lock.writing(); }));
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReaders) {
    Runtime rt;
    AsyncRwLock lock;
    auto first = std::make_shared<Holder>();
    auto writer = std::make_shared<Holder>();
    auto late = std::make_shared<Holder>();
    spawn_holder(rt, lock, false, first);
    ASSERT_TRUE(eventually([&] { return first->holding.load(); }));
    spawn_holder(rt, lock, true, writer);
    // Waiting for count 1 and then 2 fixes the queue: the writer first, the late reader behind it.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    spawn_holder(rt, lock, false, late);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    // Refused although only a reader holds the lock. Otherwise a steady stream of readers could
    // keep the writer out for good.
    EXPECT_FALSE(lock.try_read());

    first->let_go.set_value();
    ASSERT_TRUE(eventually([&] { return writer->holding.load(); }));
    // The writer has not been told to let go, so the late reader is certain to be still waiting.
    EXPECT_FALSE(late->holding);
    writer->let_go.set_value();
    ASSERT_TRUE(eventually([&] { return late->holding.load(); }));
    late->let_go.set_value();
}

TEST(AsyncRwLock, AnAbortedWaiterLeavesWithoutTheLockAndLetsOthersIn) {
    Runtime rt;
    AsyncRwLock lock;
    auto reader = std::make_shared<Holder>();
    spawn_holder(rt, lock, false, reader);
    ASSERT_TRUE(eventually([&] { return reader->holding.load(); }));

    std::atomic<bool> writer_got_it{false};
    auto aborted = spawn_abortable(rt, [&lock, &writer_got_it]() -> Task<void> {
        auto guard = co_await lock.write();
        writer_got_it = true;
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto late = std::make_shared<Holder>();
    spawn_holder(rt, lock, false, late);
    // The second waiter is a reader that could share the lock at once; it is held back by the
    // queued writer alone.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    aborted.abort();
    aborted.join();
    // The reader behind the withdrawn writer joins the reader that holds the lock.
    ASSERT_TRUE(eventually([&] { return late->holding.load(); }));
    EXPECT_FALSE(writer_got_it);
    // The first reader, which never let go, and the late one.
    EXPECT_EQ(lock.readers(), 2u);
    reader->let_go.set_value();
    late->let_go.set_value();
    // The guards refer to the local lock, so the test stays until both are released.
    ASSERT_TRUE(eventually([&] { return lock.readers() == 0; }));
}

TEST(AsyncRwLock, APlainThreadBlocksUntilTheWriterIsDone) {
    Runtime rt;
    AsyncRwLock lock;
    auto writer = std::make_shared<Holder>();
    spawn_holder(rt, lock, true, writer);
    ASSERT_TRUE(eventually([&] { return writer->holding.load(); }));
    std::atomic<bool> read{false};
    std::thread main_thread([&] {
        auto guard = lock.read_blocking();
        read = true;
    });
    // A thread blocked in read_blocking is counted among the waiters like a coroutine, which shows
    // that it has reached the lock before the flag is checked.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(read);
    writer->let_go.set_value();
    main_thread.join();
    EXPECT_TRUE(read);
}

TEST(AsyncRwLock, WritersExcludeEachOtherAndReaders) {
    Runtime rt(Runtime::Options{4, 64});
    AsyncRwLock lock;
    // Two halves that a writer keeps equal; a reader must never see them apart.
    auto left = std::make_shared<std::atomic<int>>(0);
    auto right = std::make_shared<std::atomic<int>>(0);
    auto torn = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    constexpr int kTasks = 40;
    for (int t = 0; t < kTasks; ++t) {
        rt.spawn([&lock, left, right, torn, finished, t]() -> Task<void> {
            for (int i = 0; i < 50; ++i) {
                // Shifts the pattern from task to task so that reads and writes overlap. Task 0
                // writes at i = 0, 3, ..., 48, task 1 at i = 2, 5, ..., 47; of the 2000 steps, 667
                // are writes.
                if ((t + i) % 3 == 0) {
                    auto guard = co_await lock.write();
                    left->fetch_add(1);
                    // Gives up the thread while left is one ahead of right, so that a reader let
                    // in by mistake would be likely to see the difference.
                    std::this_thread::yield();
                    right->fetch_add(1);
                } else {
                    auto guard = co_await lock.read();
                    // Counts instead of failing here; the test thread checks for zero once the
                    // tasks are through.
                    if (left->load() != right->load()) torn->fetch_add(1);
                }
            }
            finished->fetch_add(1);
        });
    }
    // A task counts itself after its last guard is gone, so the lock must be entirely free by the
    // checks below.
    ASSERT_TRUE(eventually([&] { return finished->load() == kTasks; }));
    EXPECT_EQ(torn->load(), 0);
    EXPECT_EQ(left->load(), right->load());
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_FALSE(lock.writing());
}

}  // namespace
}  // namespace kelo::runtime
