/*
 * Prices speech audio by its length and converts dollar amounts to whole micro-dollars.
 */
#include "workflow/usage.hpp"

#include "cost/cost.hpp"

namespace kelo::workflow {

// The cast keeps part minutes: 90,000 ms is 1.5 minutes, or 0.0072 dollars.
double deepgram_cost_usd(std::uint64_t audio_ms) { return static_cast<double>(audio_ms) / 60000.0 * 0.0048; }

std::uint64_t to_micro_usd(double usd) { return cost::micro_usd(usd); }

}  // namespace kelo::workflow
