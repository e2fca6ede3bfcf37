/*
 * Counts the seconds in which runs were active and hands them on in batches. The loop sleeps,
 * reads the shared run counter once and passes a yes or no to the meter, which decides whether a
 * flush is due.
 */
#include "lib/usage_meter.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/numeric.hpp"

namespace kelo::lib {
namespace {

constexpr std::uint32_t kSampleSeconds = 10;
constexpr std::uint32_t kTicksPerFlush = 6;

}  // namespace

std::optional<std::uint32_t> UsageMeter::sample(bool active) {
    if (active) seconds_ = support::saturating_add(seconds_, kSampleSeconds);
    ++ticks_;
    // With activity at ticks 1, 2 and 5, tick 6 flushes 30. If all six were idle nothing is sent,
    // and the next chance is tick 12.
    if (ticks_ % kTicksPerFlush != 0 || seconds_ == 0) return std::nullopt;
    const auto flushed = seconds_;
    seconds_ = 0;
    return flushed;
}

void run_usage_meter(runtime::Clock& clock, const ActiveRunCount& active,
                     const std::function<void(std::uint32_t)>& flush, std::stop_token stop) {
    UsageMeter meter;
    while (!stop.stop_requested()) {
        clock.sleep_blocking(std::chrono::seconds(kSampleSeconds));
        if (stop.stop_requested()) return;
        if (auto seconds = meter.sample(active.load() != 0)) flush(*seconds);
    }
}

void usage_flush_loop(framework::App app, std::shared_ptr<const ActiveRunCount> active) {
    // The clock is taken once: the thread keeps it alive for as long as it sleeps on it.
    const auto clock = runtime::clock_ptr();
    auto emit = [&app](std::uint32_t seconds) {
        nlohmann::ordered_json payload;
        payload["seconds"] = seconds;
        (void)app.emit_to("main", "usage:flush_seconds", payload);
    };
    // A default-made stop token has no stop state, so this call keeps looping.
    run_usage_meter(*clock, *active, emit, std::stop_token{});
    for (;;) clock->sleep_blocking(std::chrono::hours(24));  // unreachable: nothing stops it
}

}  // namespace kelo::lib
