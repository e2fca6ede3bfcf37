#include "commands/workflow_exec.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/workflow_start.hpp"
#include "workflow/executor/blocking.hpp"

namespace kelo::commands::workflow {

namespace executor = kelo::workflow::executor;

runtime::Task<support::Result<executor::WorkflowRunResult, std::string>> execute_system_workflow(
    std::string workflow_id, std::map<std::string, std::string> variables) {
    // Its steps click and type into Exact: the lease in `start` is held until the run has ended.
    KELO_CO_TRY(start, check_start(workflow_id, variables, RunForm::LinearSteps));
    auto job = [definition = std::move(start.definition), variables = std::move(variables),
                hwnd = start.exact.hwnd]() mutable -> support::Result<executor::WorkflowRunResult, std::string> {
        return executor::execute_workflow_blocking(std::move(definition), std::move(variables), hwnd)
            .map_error([](const error::AgentError& error) { return error.display(); });
    };
    // A job that threw has this command's own text, around the runtime's description alone.
    auto execution_failed = [](const std::string& what) { return fmt::format("Execution task failed: {}", what); };
    co_return co_await runtime::run_blocking_result(std::move(job), execution_failed);
}

void register_workflow_exec_commands(Registry& registry) {
    registry.add("execute_system_workflow", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(workflow_id, args.text("workflowId"));
        KELO_CO_TRY(variables, args.text_map("variables"));
        // The call is its own statement: its arguments must not be temporaries of the co_await.
        auto task = execute_system_workflow(std::move(workflow_id), std::move(variables));
        KELO_CO_TRY(run, co_await std::move(task));
        co_return run.to_json();
    }));
}

}  // namespace kelo::commands::workflow
