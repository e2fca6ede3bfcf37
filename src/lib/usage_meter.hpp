// The usage-seconds meter: a detached thread that samples the number of active workflow runs
// every 10 s and, about once a minute, tells the main window for how many seconds runs were
// active ("usage:flush_seconds" {seconds}).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "framework/app.hpp"
#include "runtime/clock.hpp"

namespace kelo::lib {

using ActiveRunCount = std::atomic<std::size_t>;

// The counting of the meter, without the sleeping: one sample per 10 s tick.
class UsageMeter {
public:
    // Takes one sample. Returns the seconds to flush when this tick is a sixth one and some
    // sample since the last flush saw an active run; the accumulator then starts again at 0.
    std::optional<std::uint32_t> sample(bool active);

private:
    std::uint32_t ticks_ = 0;
    std::uint32_t seconds_ = 0;
};

// The meter's loop on `clock`, handing every flush to `flush`, until `stop` is requested (it is
// checked after each sleep).
void run_usage_meter(runtime::Clock& clock, const ActiveRunCount& active,
                     const std::function<void(std::uint32_t)>& flush, std::stop_token stop);

// The body of the usage-seconds thread: the meter on the process clock, emitting
// "usage:flush_seconds" to the window "main" (a failed emission is ignored). Never returns.
[[noreturn]] void usage_flush_loop(framework::App app, std::shared_ptr<const ActiveRunCount> active);

}  // namespace kelo::lib
