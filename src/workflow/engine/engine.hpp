// The node engine: runs one node tree against one run context, a node at a time. Every node
// starts with "workflow:node_start" and one "workflow:thinking" line and ends with
// "workflow:node_complete" only on success; the first error travels up unchanged. A node that
// starts after the run was cancelled returns Cancelled without sending anything.
//
// Each node kind has one case, in the file named after it (control_flow.cpp holds Sequence,
// Condition, Loop, SetVariable and Message); execute_node picks the case by the node's kind, and
// a kind without a case does not build. CustomAction nodes run the actions of the table the
// application manages (custom_action.hpp), SubWorkflow nodes the workflows of its sub-workflow
// table (sub_workflow.hpp).
#pragma once

#include "platform/types.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

using NodeResult = support::Result<void, WorkflowError>;

// Runs the node and everything below it. The context is the run's, borrowed for the whole call.
runtime::Task<NodeResult> execute_node(const WorkflowNode& node, WorkflowContext& ctx);
// The same, for the engine's own recursive calls (children, branches, bodies, sub-workflows):
// every call is a coroutine frame of its own on the heap, so nesting depth costs no stack.
runtime::Task<NodeResult> execute_node_boxed(const WorkflowNode& node, WorkflowContext& ctx);

// Brings the main window's last active popup (restored) or the main window itself (maximized)
// to the front, falling back to the main window when the target is hidden, then waits 200 ms.
// Blocking: run it on the blocking pool. Never fails.
void focus_target_window(platform::Hwnd main_window);

}  // namespace kelo::workflow::engine
