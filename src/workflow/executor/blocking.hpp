// The blocking UI operations: the only way the node engine and the workflow commands touch UI
// Automation, input and capture. Each takes its inputs by value, creates its own UI Automation
// objects on the calling thread, does one piece of UI work and gives back a value or the error
// text the engine reports. Run each as one job on the blocking pool, a job that threw failing
// with the text "Task join error: {}":
//
//   auto job = [step = std::move(step), hwnd] { return executor::perform_action_blocking(step, hwnd); };
//   KELO_CO_TRY_VOID(co_await runtime::run_blocking_result(std::move(job)));
#pragma once

#include <string>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"
#include "uia/element_selector.hpp"
#include "workflow/executor/executor.hpp"
#include "workflow/executor/linear.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::executor {

template <class T>
using BlockingResult = support::Result<T, std::string>;

// The step (variables already substituted) on the window, without focusing it and without its
// delay_ms. Errors: "UIA init failed: {}", "UIA patterns init failed: {}", or the step's
// AgentError display text.
BlockingResult<void> perform_action_blocking(WorkflowStep step, platform::Hwnd hwnd);

// The window's screen rectangle as standard Base64 of a PNG image.
BlockingResult<std::string> capture_window_base64_blocking(platform::Hwnd hwnd);

// The text dump of the window's element tree (write_text from depth 0).
BlockingResult<std::string> read_uia_tree_text_checked_blocking(platform::Hwnd hwnd);

// The name text (possibly empty) of the first element the strict selector search finds in one
// snapshot; no retry. A miss is "Element not found: {}" with the selector's description.
BlockingResult<std::string> read_element_blocking(uia::ElementSelector selector, platform::Hwnd hwnd);

// execute_workflow on this thread.
support::Result<WorkflowRunResult, error::AgentError> execute_workflow_blocking(WorkflowDefinition definition,
                                                                                TextVariables variables,
                                                                                platform::Hwnd hwnd);

}  // namespace kelo::workflow::executor
