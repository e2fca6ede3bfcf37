// All waiting in the program goes through a Clock, so tests can run on virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kelo::runtime {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;  // UTC wall time

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for latencies, deadlines and time-outs.
    virtual SteadyTime now() const = 0;
    // UTC wall time, for log lines, record stamps and the log file's date.
    virtual SystemTime system_now() const = 0;

    // Suspends the calling coroutine for `d` (on the coroutine's own executor). Honours
    // cancellation of the awaiting coroutine.
    virtual boost::asio::awaitable<void> sleep(Duration d) = 0;
    // Blocks the calling thread for `d` (for plain threads and blocking-pool jobs).
    virtual void sleep_blocking(Duration d) = 0;
};

// The steady clock of production.
std::shared_ptr<Clock> steady_clock();

// A clock whose time moves only when told. With auto_advance, a sleeper whose deadline lies
// in the future moves time straight to that deadline (one actor: a 52 s sequence costs no
// real time); without it, time moves only through advance(). Steady time starts one hour past
// the steady epoch, so a default-constructed SteadyTime is always in the past. A sleep of zero
// or less still yields. Sleepers parked on a clock that outlives their runtime are dropped when
// the runtime shuts down.
class VirtualClock : public Clock {
public:
    struct Options {
        SystemTime start_system = SystemTime{} + std::chrono::hours(24 * 365 * 56);
        bool auto_advance = false;
    };
    VirtualClock();
    explicit VirtualClock(Options options);
    ~VirtualClock() override;

    SteadyTime now() const override;
    SystemTime system_now() const override;
    boost::asio::awaitable<void> sleep(Duration d) override;
    void sleep_blocking(Duration d) override;

    // Moves time forward by d in one step, waking every sleeper whose deadline is reached, in
    // deadline order (equal deadlines in the order they began to sleep). A coroutine woken here
    // that sleeps again measures from the new time.
    void advance(Duration d);
    // Sets the wall time (steady time is unaffected).
    void set_system_now(SystemTime t);
    // Number of sleepers currently waiting (coroutines and threads).
    std::size_t sleepers() const;
    // Blocks until at least n sleepers wait, so a test can advance deterministically.
    void wait_for_sleepers(std::size_t n) const;

    struct State;  // opaque

private:
    std::shared_ptr<State> state_;
};

// The process-wide clock: steady by default; tests may install a virtual one.
Clock& clock();
std::shared_ptr<Clock> clock_ptr();
void set_clock(std::shared_ptr<Clock> clock);

// The whole milliseconds of a span, truncated; a span of zero or less is 0. Elapsed times are
// reported this way.
std::uint64_t whole_ms(Duration d);
// The whole milliseconds from `start` to the process-wide clock's now.
std::uint64_t whole_ms_since(SteadyTime start);

// `count` whole units of `Unit` (std::chrono::seconds, std::chrono::milliseconds, ...) as a
// Duration; a count beyond Duration's range gives Duration::max(), so a configured wait of any
// size stays a wait rather than wrapping.
template <class Unit>
constexpr Duration saturating_duration(std::uint64_t count) noexcept {
    constexpr auto kMaxCount = static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(Duration::max()).count());
    if (count > kMaxCount) return Duration::max();
    return std::chrono::duration_cast<Duration>(Unit(static_cast<typename Unit::rep>(count)));
}

}  // namespace kelo::runtime
