// The linear executor: runs a definition's `steps` list in order against one window, stopping
// at the first step that fails, and reports every executed step.
//
//   auto result = workflow::executor::execute_workflow(definition, {{"patient", "Smith"}}, hwnd);
//   if (!result) ...               // UI Automation could not be set up; nothing was touched
//   else if (!result->success) ... // a step failed: result->error_message says which and why
//
// Synchronous: it runs on one blocking thread for the whole run (execute_workflow_blocking in
// workflow/executor/blocking.hpp is the form the asynchronous side awaits). A run has no
// cancellation point of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"
#include "workflow/executor/executor.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::executor {

struct StepResult {
    std::uint64_t step_index = 0;  // from 0
    std::string description;
    std::string action;  // StepAction::display()
    bool success = false;
    std::optional<std::string> error_message;
    std::uint64_t duration_ms = 0;  // substitution and action, not the pause after it

    // The fields in this order as keys; an absent error_message is null.
    nlohmann::ordered_json to_json() const;
};

struct WorkflowRunResult {
    bool success = false;
    std::string workflow_id;
    std::string workflow_name;
    std::uint64_t steps_executed = 0;
    std::uint64_t total_steps = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error_message;
    // One per succeeded step and, when a step failed, that step last.
    std::vector<StepResult> step_results;

    // The fields in this order as keys; an absent error_message is null.
    nlohmann::ordered_json to_json() const;
};

// Creates the UI Automation objects (their error is the only error of this call), brings the
// window forward (restore, foreground, 200 ms), then runs each step with its variables
// substituted and pauses its delay_ms after it succeeds. A failing step ends the run with
// success false.
support::Result<WorkflowRunResult, error::AgentError> execute_workflow(const WorkflowDefinition& definition,
                                                                       TextVariables variables, platform::Hwnd hwnd);

}  // namespace kelo::workflow::executor
