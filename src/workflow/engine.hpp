// The node engine: runs one node tree against one run context, a node at a time. Every node
// starts with "workflow:node_start" and one "workflow:thinking" line and ends with
// "workflow:node_complete" only on success; the first error travels up unchanged. A node that
// starts after the run was cancelled returns Cancelled without sending anything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/types.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/node_count.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

using NodeResult = support::Result<void, WorkflowError>;

// Runs the node and everything below it. The context is the run's, borrowed for the whole call.
runtime::Task<NodeResult> execute_node(const WorkflowNode& node, WorkflowContext& ctx);
// The same, for the engine's own recursive calls (children, branches, bodies, sub-workflows):
// every call is a coroutine frame of its own on the heap, so nesting depth costs no stack.
runtime::Task<NodeResult> execute_node_boxed(const WorkflowNode& node, WorkflowContext& ctx);

using Variables = VariableMap;

support::Result<bool, WorkflowError> evaluate_condition(const ConditionKind& condition, const Variables& variables);
// "'x' equals 'yes' -- taking then branch" and the like.
std::string describe_condition(const ConditionKind& condition, bool result);
// The element count of a variable: a list its elements, an object 1, a text parsed as JSON,
// absent or null 0; a boolean or number cannot be counted.
support::Result<std::uint64_t, WorkflowError> count_variable(const Variables& variables, std::string_view name);

// Brings the main window's last active popup (restored) or the main window itself (maximized)
// to the front, falling back to the main window when the target is hidden, then waits 200 ms.
// Blocking: run it on the blocking pool. Never fails.
void focus_target_window(platform::Hwnd main_window);

}  // namespace kelo::workflow::engine
