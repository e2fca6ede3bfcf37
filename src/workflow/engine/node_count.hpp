// The number of nodes a run reports as total_nodes.
#pragma once

#include <cstdint>

#include "workflow/types.hpp"

namespace kelo::workflow::engine {

// A Sequence counts its children and not itself; a Condition counts 1 and both branches,
// although a run takes only one; a Loop counts 1 and its body once, whatever the number of
// iterations; every other node counts 1 (a SubWorkflow's target tree is not counted).
std::uint64_t count_nodes(const WorkflowNode& node);

}  // namespace kelo::workflow::engine
