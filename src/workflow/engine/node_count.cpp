// The node count a run announces as total_nodes, from the shape of the tree alone.

#include "workflow/engine/node_count.hpp"

#include "support/numeric.hpp"

namespace kelo::workflow::engine {

std::uint64_t count_nodes(const WorkflowNode& node) {
    using support::saturating_add;
    if (const auto* seq = node.get<SequenceNode>()) {
        std::uint64_t sum = 0;
        for (const WorkflowNode& child : seq->children) sum = saturating_add(sum, count_nodes(child));
        return sum;
    }
    if (const auto* cond = node.get<ConditionNode>()) {
        std::uint64_t sum = saturating_add<std::uint64_t>(1, count_nodes(*cond->then_branch));
        if (cond->else_branch) sum = saturating_add(sum, count_nodes(**cond->else_branch));
        return sum;
    }
    if (const auto* loop = node.get<LoopNode>()) return saturating_add<std::uint64_t>(1, count_nodes(*loop->body));
    return 1;
}

}  // namespace kelo::workflow::engine
