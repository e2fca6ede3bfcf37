/*
 * Decides before a run whether its workflow would act on another application, by walking the node
 * tree until one driving node is found. The two overloads of drives call each other: a definition
 * hands over its root, and a sub-workflow node looks its definition up and goes back one level
 * deeper.
 */
#include "workflow/desktop_use.hpp"

#include <variant>

#include "workflow/catalogue/catalogue.hpp"

namespace kelo::workflow {

namespace {

// Sub-workflows nest at most this deep in a run; deeper references are taken as driving.
constexpr int kMaxDepth = 8;

bool drives(const WorkflowNode& node, int depth);

bool drives(const WorkflowDefinition& definition, int depth) {
    // Steps count only when there is no root; an empty list drives nothing.
    if (!definition.root) return !definition.steps.empty();
    return drives(*definition.root, depth);
}

bool drives(const WorkflowNode& node, int depth) {
    // Depth grows only at sub-workflow references, so level 8 is still examined and level 9
    // answers true. This also ends workflows that refer to themselves.
    if (depth > kMaxDepth) return true;
    if (node.get<ActionNode>() != nullptr || node.get<CustomActionNode>() != nullptr) return true;
    if (const auto* sequence = node.get<SequenceNode>()) {
        for (const auto& child : sequence->children) {
            if (drives(child, depth)) return true;
        }
        return false;
    }
    if (const auto* condition = node.get<ConditionNode>()) {
        return drives(*condition->then_branch, depth) ||
               (condition->else_branch && drives(**condition->else_branch, depth));
    }
    if (const auto* loop = node.get<LoopNode>()) return drives(*loop->body, depth);
    if (const auto* sub = node.get<SubWorkflowNode>()) {
        const auto definition = registry::find_workflow(sub->workflow_id);
        // An id the registry does not know counts as not driving.
        return definition && drives(*definition, depth + 1);
    }
    return false;
}

}  // namespace

bool drives_desktop(const WorkflowDefinition& definition) { return drives(definition, 0); }
bool drives_desktop(const WorkflowNode& node) { return drives(node, 0); }

}  // namespace kelo::workflow
