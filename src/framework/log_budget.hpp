// Bounds how many lines of one kind a single source may write to the log. The first `burst`
// lines go through; after that they are counted, and a summary of how many were left out is
// due at most once per `interval`. An interval without any line gives the burst back.
#pragma once

#include <cstddef>

#include "runtime/clock.hpp"

namespace kelo::framework {

class LogBudget {
public:
    struct Decision {
        bool write = false;       // write this line in full
        std::size_t left_out = 0;  // when not 0: write a summary of this many lines first
    };

    LogBudget(std::size_t burst, runtime::Duration interval) : burst_(burst), interval_(interval) {}

    Decision offer(runtime::SteadyTime now);
    // What was left out and not yet summarised, for a last summary when the source goes away.
    std::size_t take_left_out();

private:
    std::size_t burst_;
    runtime::Duration interval_;
    std::size_t written_ = 0;
    std::size_t left_out_ = 0;
    bool seen_ = false;
    runtime::SteadyTime last_offer_{};
    runtime::SteadyTime counting_since_{};  // the first line left out since the last summary
};

}  // namespace kelo::framework

namespace kelo::framework {

// Bounds the bytes that many sources together may write to the log: a bucket of `burst` bytes,
// refilled at `bytes_per_second`. A line that does not fit is counted instead, and a summary of
// what was left out is due at most once per `interval`.
class LogByteBudget {
public:
    struct LeftOut {
        std::size_t lines = 0;
        std::size_t bytes = 0;
    };
    struct Decision {
        bool write = false;
        LeftOut left_out;  // when lines is not 0: write a summary of them first
    };

    LogByteBudget(std::size_t bytes_per_second, std::size_t burst, runtime::Duration interval)
        : rate_(bytes_per_second), burst_(burst), interval_(interval), available_(static_cast<double>(burst)) {}

    Decision offer(runtime::SteadyTime now, std::size_t bytes);
    // What was left out and not yet summarised, when its summary is due (or `force`).
    LeftOut take_left_out(runtime::SteadyTime now, bool force = false);
    bool leaving_out() const { return left_out_.lines > 0; }

private:
    std::size_t rate_;
    std::size_t burst_;
    runtime::Duration interval_;
    double available_;
    bool seen_ = false;
    runtime::SteadyTime refilled_at_{};
    LeftOut left_out_;
    runtime::SteadyTime counting_since_{};
};

}  // namespace kelo::framework
