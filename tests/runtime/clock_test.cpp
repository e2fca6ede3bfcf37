// The virtual clock of tests, and the process-wide clock.
#include <chrono>
#include <cstdint>
#include <limits>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelo::runtime {
namespace {

using namespace std::chrono_literals;

// Records the order in which sleepers wake.
class WakeLog {
public:
    // Called from the tasks on the runtime's worker while the test thread reads through names(),
    // hence the lock in both.
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    // Returns a copy made under the lock, so the caller can compare it while later sleepers still
    // add to the log.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

TEST(VirtualClock, WakesSleepersInDeadlineOrderWhenTheirTimeIsReached) {
    auto clock = std::make_shared<VirtualClock>();
    // One worker, so the order of the wake-ups is the order the tasks resume in.
    Runtime rt(Runtime::Options{.workers = 1, .blocking_max = 1});
    WakeLog log;
    // Two latches because the test stops time twice: first_three opens once the sleepers shorter
    // than 30 s have logged, all opens after the 30 s one.
    std::latch first_three(3), all(4);
    const SteadyTime start = clock->now();
    struct Sleeper {
        std::string name;
        Duration d;
    };
    const std::vector<Sleeper> sleepers = {{"30s", 30s}, {"10s a", 10s}, {"20s", 20s}, {"10s b", 10s}};
    for (std::size_t i = 0; i < sleepers.size(); ++i) {
        // The latches and the log are captured by reference, so the test waits on the latch all
        // before they go out of scope. The sleeper is copied into the closure.
        rt.spawn([clock, &log, &first_three, &all, s = sleepers[i]]() -> Task<void> {
            co_await clock->sleep(s.d);
            log.add(s.name);
            // Counted after log.add, so whoever passes the latch sees the finished entries.
            if (s.d < 30s) first_three.count_down();
            all.count_down();
        });
        // Time stands still here, so no sleeper leaves and the count grows by one per spawn.
        // Waiting for it makes the order of equal deadlines the order of this list.
        clock->wait_for_sleepers(i + 1);  // so "10s a" begins before "10s b"
    }
    EXPECT_EQ(clock->sleepers(), 4u);
    // Let the last task finish suspending: a wake-up that finds its task's strand still busy
    // queues behind the others.
    testing::block_on(rt, []() -> Task<void> { co_return; });

    clock->advance(9s);
    EXPECT_EQ(clock->sleepers(), 4u);  // nobody is due before 10 s

    // One jump passes two different deadlines. The log must still read 10 s, 10 s, 20 s: by
    // deadline first, and by start of the sleep for the tie.
    clock->advance(16s);  // 25 s: both 10 s sleepers and the 20 s one
    first_three.wait();
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"10s a", "10s b", "20s"}));

    clock->advance(5s);
    all.wait();
    EXPECT_EQ(log.names().back(), "30s");
    // 9 s + 16 s + 5 s = 30 s: time moved by what the test advanced and by nothing else.
    EXPECT_EQ(clock->now() - start, 30s);
}

TEST(VirtualClock, AutoAdvanceMovesTimeToEachDeadline) {
    // With auto_advance nobody has to call advance(): a sleep with no one to move time for it
    // would otherwise hang block_on.
    auto clock = std::make_shared<VirtualClock>(VirtualClock::Options{.auto_advance = true});
    Runtime rt;
    const SteadyTime start = clock->now();
    const SystemTime wall_start = clock->system_now();
    // A 52 s sequence of steps costs no real time and sees exact times.
    auto seen = testing::block_on(rt, [clock, start]() -> Task<std::vector<Duration>> {
        std::vector<Duration> offsets;
        for (int i = 0; i < 4; ++i) {
            co_await clock->sleep(13s);
            // Offsets are taken from the common start, so a drift in one step would show in the
            // later ones as well: 13, 26, 39, 52.
            offsets.push_back(clock->now() - start);
        }
        co_return offsets;
    });
    EXPECT_EQ(seen, (std::vector<Duration>{13s, 26s, 39s, 52s}));
    EXPECT_EQ(clock->system_now() - wall_start, 52s);

    // The blocking sleep moves time by itself too: 52 s + 8 s = 60 s on the same clock.
    clock->sleep_blocking(8s);
    EXPECT_EQ(clock->now() - start, 60s);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(VirtualClock, SleepBlockingReturnsOnceAdvanceReachesItsDeadline) {
    VirtualClock clock;
    const SteadyTime start = clock.now();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_blocking(5s);
        woke = true;
    });
    // The thread must have fixed its deadline before time moves. If it began after advance(4s),
    // its deadline would be 9 s, the clock would stop at 5 s and join() would hang.
    clock.wait_for_sleepers(1);
    clock.advance(4s);
    // At 4 s of 5 s the sleeper is still registered, which is why the flag can be checked right
    // after without a race.
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(woke);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.now() - start, 5s);
}

// The clock has no auto_advance and nobody advances it in the first half, so a zero or negative
// sleep that did wait would hang the test rather than fail an expectation.
TEST(VirtualClock, ZeroNegativeAndHugeSleeps) {
    VirtualClock clock;
    Runtime rt;
    const SteadyTime start = clock.now();
    // Nothing to wait for: no sleeper is left behind and time stays put.
    clock.sleep_blocking(0s);
    clock.sleep_blocking(-3s);
    testing::block_on(rt, [&clock]() -> Task<void> {
        co_await clock.sleep(0s);
        co_await clock.sleep(-1s);
    });
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.sleepers(), 0u);

    // A deadline past the end of time saturates instead of wrapping into the past.
    std::thread forever([&] { clock.sleep_blocking(Duration::max()); });
    clock.wait_for_sleepers(1);
    // A hundred years is about 3.15e18 ns, still below the largest Duration of about 9.22e18 ns,
    // so the saturated deadline is not reached yet.
    clock.advance(24h * 365 * 100);
    EXPECT_EQ(clock.sleepers(), 1u);
    // Added to a time that is already a hundred years on, this would overflow. The clock stops at
    // SteadyTime::max(), which is also the sleeper's deadline, so the thread wakes.
    clock.advance(Duration::max());
    forever.join();
    EXPECT_EQ(clock.now(), SteadyTime::max());
}

TEST(VirtualClock, WallTimeFollowsSteadyTimeAndCanBeSet) {
    const SystemTime start_wall = SystemTime{} + 24h * 365 * 55;
    VirtualClock clock(VirtualClock::Options{.start_system = start_wall});
    EXPECT_EQ(clock.system_now(), start_wall);
    // Virtual steady time starts above the zero time point, not at it.
    EXPECT_LT(SteadyTime{}, clock.now());
    clock.advance(90min);
    EXPECT_EQ(clock.system_now(), start_wall + 90min);

    const SystemTime moved = start_wall + 24h * 3;
    const SteadyTime steady_before = clock.now();
    // Setting the wall time leaves steady time alone, so deadlines of sleepers are not disturbed.
    // Later advances count on from the new wall time: moved + 1 s, not start_wall + 90 min + 1 s.
    clock.set_system_now(moved);
    EXPECT_EQ(clock.now(), steady_before);
    clock.advance(1s);
    EXPECT_EQ(clock.system_now(), moved + 1s);
}

TEST(ProcessClock, IsSteadyUntilAClockIsInstalled) {
    // Holds only if no earlier test in the process left a clock installed, so a test that calls
    // set_clock puts nullptr back at its end.
    EXPECT_EQ(clock_ptr(), steady_clock());
    auto virtual_clock = std::make_shared<VirtualClock>();
    set_clock(virtual_clock);
    EXPECT_EQ(clock_ptr(), virtual_clock);
    // Taken while the virtual clock is installed and used again after it is replaced. The local
    // shared_ptr keeps the object alive for the whole test.
    Clock& current = clock();
    virtual_clock->advance(3s);
    EXPECT_EQ(current.now(), virtual_clock->now());

    set_clock(nullptr);
    EXPECT_EQ(clock_ptr(), steady_clock());
    // The reference handed out earlier still works after the switch.
    EXPECT_EQ(current.now(), virtual_clock->now());
}

TEST(SteadyClock, SleepsOnTheCoroutinesExecutor) {
    Runtime rt;
    auto clock = steady_clock();
    const SteadyTime before = clock->now();
    testing::block_on(rt, [clock]() -> Task<void> { co_await clock->sleep(1ms); });
    // A lower bound only: this is real time, and a loaded machine may wake the coroutine much
    // later than 1 ms.
    EXPECT_GE(clock->now() - before, 1ms);
}


// The result is unsigned, so a negative span has to be clamped to 0 before it is converted. The
// largest span, 9'223'372'036'854'775'807 ns, loses its last six digits.
TEST(ElapsedTime, WholeMillisecondsTruncateAndNeverGoNegative) {
    struct Case {
        const char* name;
        Duration span;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"zero", Duration::zero(), 0},
        {"negative", -5ms, 0},
        {"most_negative", Duration::min(), 0},
        {"below_one_ms", 999us, 0},
        {"truncated", 1999us, 1},
        {"exact", 2500ms, 2500},
        {"largest", Duration::max(), 9'223'372'036'854},
    };
    for (const Case& c : cases) EXPECT_EQ(whole_ms(c.span), c.expected) << c.name;
}

TEST(ElapsedTime, WholeMillisecondsSinceReadTheProcessClock) {
    auto virtual_clock = std::make_shared<VirtualClock>();
    set_clock(virtual_clock);
    const SteadyTime start = virtual_clock->now();
    // 1234.9 ms have passed, so the result shows truncation: rounding would give 1235.
    virtual_clock->advance(1234ms + 900us);
    EXPECT_EQ(whole_ms_since(start), 1234u);
    EXPECT_EQ(whole_ms_since(virtual_clock->now() + 1s), 0u);  // a start still to come
    set_clock(nullptr);
}

// The input is an unsigned 64-bit count, the Duration a signed count of nanoseconds. 9'223'372'036
// s still fits; one second more would be 9.223372037e18 ns, just over the limit of about
// 9.223372036855e18, and gives Duration::max().
TEST(SaturatingDuration, WholeUnitsBeyondTheRangeGiveTheLargestDuration) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        Duration converted;
        Duration expected;
    };
    const Case cases[] = {
        {"zero_seconds", saturating_duration<seconds>(0), Duration::zero()},
        {"seconds", saturating_duration<seconds>(15), 15s},
        {"largest_whole_seconds", saturating_duration<seconds>(9'223'372'036), seconds(9'223'372'036)},
        {"one_second_more", saturating_duration<seconds>(9'223'372'037), Duration::max()},
        {"u64_max_seconds", saturating_duration<seconds>(kMax64), Duration::max()},
        {"milliseconds", saturating_duration<milliseconds>(250), 250ms},
        {"largest_whole_ms", saturating_duration<milliseconds>(9'223'372'036'854), milliseconds(9'223'372'036'854)},
        {"one_ms_more", saturating_duration<milliseconds>(9'223'372'036'855), Duration::max()},
        {"largest_ns", saturating_duration<nanoseconds>(9'223'372'036'854'775'807), Duration::max()},
        {"u64_max_ns", saturating_duration<nanoseconds>(kMax64), Duration::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(c.converted, c.expected) << c.name;
}

}  // namespace
}  // namespace kelo::runtime
