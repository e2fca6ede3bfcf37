// What one workflow run used of the paid services, and its cost in the micro-dollars that the
// completion event and the cost events carry.
#pragma once

#include <cstdint>

namespace kelo::workflow {

struct WorkflowUsage {
    double llm_cost_usd = 0;                // sum of the model calls' costs, US dollars
    std::uint64_t deepgram_audio_ms = 0;    // speech audio attributed to the run
    std::uint32_t llm_input_tokens = 0;
    std::uint32_t llm_output_tokens = 0;
    std::uint32_t llm_calls = 0;            // successful model calls

    bool operator==(const WorkflowUsage&) const = default;
};

// 0.0048 dollars per minute of audio.
double deepgram_cost_usd(std::uint64_t audio_ms);

// Whole micro-dollars: 0 for an amount that is not a finite number above 0; otherwise
// amount x 1,000,000 rounded with halves away from zero, capped at the u64 maximum.
std::uint64_t to_micro_usd(double usd);

}  // namespace kelo::workflow
