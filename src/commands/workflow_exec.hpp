// "execute_system_workflow": runs the linear steps of one built-in workflow against Exact's
// window in one call and answers with the run's step-by-step result. Unlike start_workflow it
// runs no node tree, registers nothing, sends no events and cannot be cancelled. The command's
// decoding and registration sit with the body.
//
// Like the rest of the workflow command family it is in commands::workflow, the name the run
// task's log target carries, though it lives in commands/.
#pragma once

#include <map>
#include <string>

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/executor/linear.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::workflow {

// The start checks of a linear run (workflow_start.hpp), each ending the call. Then the steps
// run on the blocking pool; "Execution task failed: {}" around the runtime's description of
// what the job threw when it throws, the AgentError's display text when UI Automation cannot be
// set up. A failed step is a result with success false, not an error.
runtime::Task<support::Result<kelo::workflow::executor::WorkflowRunResult, std::string>> execute_system_workflow(
    std::string workflow_id, std::map<std::string, std::string> variables);

// Registers "execute_system_workflow".
void register_workflow_exec_commands(Registry& registry);

}  // namespace kelo::commands::workflow
