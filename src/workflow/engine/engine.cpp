// The engine's common frame: the cancellation check every node starts with, and the dispatch
// to the case of the node's kind. The cases live in the files named after their kinds.

#include <utility>
#include <variant>

#include "support/cases.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/engine.hpp"

namespace kelo::workflow::engine {

runtime::Task<NodeResult> execute_node(const WorkflowNode& node, WorkflowContext& ctx) {
    if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());

    // One case per kind and no fallback: a kind added to WorkflowNode without a case here is a
    // build error, never a node that silently succeeds.
    const support::Cases cases{
        [&ctx](const SequenceNode& n) { return run_sequence(n, ctx); },
        [&ctx](const ConditionNode& n) { return run_condition(n, ctx); },
        [&ctx](const LoopNode& n) { return run_loop(n, ctx); },
        [&ctx](const SetVariableNode& n) { return run_set_variable(n, ctx); },
        [&ctx](const MessageNode& n) { return run_message(n, ctx); },
        [&ctx](const PromptNode& n) { return run_prompt(n, ctx); },
        [&ctx](const ActionNode& n) { return run_action(n, ctx); },
        [&ctx](const CaptureNode& n) { return run_capture(n, ctx); },
        [&ctx](const LlmCallNode& n) { return run_llm_call(n, ctx); },
        [&ctx](const CustomActionNode& n) { return run_custom_action(n, ctx); },
        [&ctx](const SubWorkflowNode& n) { return run_sub_workflow(n, ctx); },
    };
    auto run = std::visit(cases, node.kind);
    co_return co_await std::move(run);
}

runtime::Task<NodeResult> execute_node_boxed(const WorkflowNode& node, WorkflowContext& ctx) {
    co_return co_await execute_node(node, ctx);
}

}  // namespace kelo::workflow::engine
