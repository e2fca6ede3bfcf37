// The engine cases that drive Exact's window or run the program's named actions: Action (one UI
// step), Capture (a screenshot, the element tree or one element's text into a variable) and
// CustomAction. Internal to the engine: execute_node dispatches to them after its cancellation
// check, and each sends its own start, thinking and completion events.
#pragma once

#include "runtime/runtime.hpp"
#include "workflow/context.hpp"
#include "workflow/engine.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

runtime::Task<NodeResult> run_action(const ActionNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_capture(const CaptureNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_custom_action(const CustomActionNode& node, WorkflowContext& ctx);

}  // namespace kelo::workflow::engine
