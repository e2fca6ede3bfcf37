#include "framework/log_budget.hpp"

#include <utility>

namespace kelo::framework {

LogBudget::Decision LogBudget::offer(runtime::SteadyTime now) {
    Decision decision;
    // A quiet spell gives the burst back; what was left out before it is reported first.
    if (seen_ && now - last_offer_ >= interval_) {
        written_ = 0;
        decision.left_out = take_left_out();
    }
    seen_ = true;
    last_offer_ = now;
    if (written_ < burst_) {
        ++written_;
        decision.write = true;
        return decision;
    }
    if (left_out_++ == 0) counting_since_ = now;
    if (now - counting_since_ >= interval_) decision.left_out = take_left_out();
    return decision;
}

std::size_t LogBudget::take_left_out() { return std::exchange(left_out_, 0); }

}  // namespace kelo::framework
