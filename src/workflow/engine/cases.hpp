// The engine's cases, one per node kind. Internal to the engine: execute_node dispatches to them
// after its cancellation check, and each sends its own start, thinking and completion events.
#pragma once

#include "runtime/runtime.hpp"
#include "workflow/context.hpp"
#include "workflow/engine/engine.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

// Control flow (control_flow.cpp, prompt.cpp).
runtime::Task<NodeResult> run_sequence(const SequenceNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_condition(const ConditionNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_loop(const LoopNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_set_variable(const SetVariableNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_message(const MessageNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_prompt(const PromptNode& node, WorkflowContext& ctx);

// The desktop: one UI step on Exact's window, or a screenshot, the element tree or one
// element's text into a variable.
runtime::Task<NodeResult> run_action(const ActionNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_capture(const CaptureNode& node, WorkflowContext& ctx);

// Beyond the tree: a model call, a named action of the application's table, another
// workflow of its sub-workflow table inside the same run.
runtime::Task<NodeResult> run_llm_call(const LlmCallNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_custom_action(const CustomActionNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_sub_workflow(const SubWorkflowNode& node, WorkflowContext& ctx);

// How deep sub-workflows may nest inside one run.
inline constexpr unsigned kMaxSubWorkflowDepth = 16;

}  // namespace kelo::workflow::engine
