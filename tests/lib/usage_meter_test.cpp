// The usage-seconds meter: samples every 10 s, flushes at every sixth tick when some sample saw
// an active run; the loop on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/usage_meter.hpp"
#include "runtime/clock.hpp"

namespace kelo::lib {
namespace {

// Feeds a sample per tick and collects (tick, seconds) of every flush.
std::vector<std::pair<int, std::uint32_t>> flushes(const std::vector<bool>& samples) {
    UsageMeter meter;
    std::vector<std::pair<int, std::uint32_t>> out;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (auto seconds = meter.sample(samples[i])) out.emplace_back(static_cast<int>(i) + 1, *seconds);
    }
    return out;
}

TEST(UsageMeter, FlushesAtSixthTicksWithTheSamplesSinceTheLastFlush) {
    using Flushes = std::vector<std::pair<int, std::uint32_t>>;
    const std::vector<bool> idle(18, false);
    EXPECT_EQ(flushes(idle), Flushes{});

    EXPECT_EQ(flushes(std::vector<bool>(6, true)), (Flushes{{6, 60}}));
    EXPECT_EQ(flushes({true, false, false, true, false, false}), (Flushes{{6, 20}}));
    // Active at the first three samples only: one event, then none.
    std::vector<bool> early(18, false);
    early[0] = early[1] = early[2] = true;
    EXPECT_EQ(flushes(early), (Flushes{{6, 30}}));
    // A run that starts in the third minute: the first event at its end, with that minute only.
    std::vector<bool> third(18, false);
    for (int i = 12; i < 18; ++i) third[static_cast<std::size_t>(i)] = true;
    EXPECT_EQ(flushes(third), (Flushes{{18, 60}}));
}

TEST(UsageMeter, LoopSleepsTenSecondsPerSampleOnTheClock) {
    runtime::VirtualClock clock;
    ActiveRunCount active{1};
    std::mutex mutex;
    std::vector<std::uint32_t> flushed;
    std::jthread meter([&](std::stop_token stop) {
        run_usage_meter(clock, active, [&](std::uint32_t s) {
            std::lock_guard lock(mutex);
            flushed.push_back(s);
        }, stop);
    });
    for (int tick = 0; tick < 12; ++tick) {
        clock.wait_for_sleepers(1);  // asleep again: the previous sample is taken
        if (tick == 6) active = 0;
        clock.advance(std::chrono::seconds(9));
        EXPECT_EQ(clock.sleepers(), 1u);  // not yet: a sample takes the full 10 s
        clock.advance(std::chrono::seconds(1));
    }
    clock.wait_for_sleepers(1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(flushed, std::vector<std::uint32_t>{60});
    }
    meter.request_stop();
    clock.advance(std::chrono::seconds(10));
}

}  // namespace
}  // namespace kelo::lib
