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
