/*
 * Decides for each offered line whether it is written or only counted. One budget limits lines and
 * resets after a quiet interval; the other limits bytes with a bucket that refills as time passes.
 * Neither takes a lock, so calls on one object must not overlap.
 */
#include "framework/log_budget.hpp"

#include <algorithm>
#include <chrono>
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
    // Can fall due on a line that is itself dropped: with burst 2 and a 10 s interval, lines at 0,
    // 1, 2, 7 and 12 s write two, then report 3 at 12 s.
    if (now - counting_since_ >= interval_) decision.left_out = take_left_out();
    return decision;
}

std::size_t LogBudget::take_left_out() { return std::exchange(left_out_, 0); }

}  // namespace kelo::framework

namespace kelo::framework {

LogByteBudget::Decision LogByteBudget::offer(runtime::SteadyTime now, std::size_t bytes) {
    if (seen_ && now > refilled_at_) {
        const double seconds = std::chrono::duration<double>(now - refilled_at_).count();
        // At rate 100 and burst 1000, 950 left plus 2 s gives 1000, not 1150.
        available_ = std::min(static_cast<double>(burst_), available_ + seconds * static_cast<double>(rate_));
    }
    seen_ = true;
    refilled_at_ = now;
    Decision decision;
    // Taken before this line is judged, so the summary excludes it.
    decision.left_out = take_left_out(now);
    if (static_cast<double>(bytes) <= available_) {
        available_ -= static_cast<double>(bytes);
        decision.write = true;
        return decision;
    }
    if (left_out_.lines++ == 0) counting_since_ = now;
    left_out_.bytes += bytes;
    return decision;
}

LogByteBudget::LeftOut LogByteBudget::take_left_out(runtime::SteadyTime now, bool force) {
    if (left_out_.lines == 0 || (!force && now - counting_since_ < interval_)) return {};
    return std::exchange(left_out_, LeftOut{});
}

}  // namespace kelo::framework
