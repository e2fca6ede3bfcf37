#include "workflow/usage.hpp"

#include <cmath>

#include "support/numeric.hpp"

namespace kelo::workflow {

double deepgram_cost_usd(std::uint64_t audio_ms) { return static_cast<double>(audio_ms) / 60000.0 * 0.0048; }

std::uint64_t to_micro_usd(double usd) {
    if (!std::isfinite(usd) || !(usd > 0)) return 0;
    return support::round_half_away_saturating<std::uint64_t>(usd * 1'000'000.0);
}

}  // namespace kelo::workflow
