#include "commands/workflow_exec.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "exact/detector.hpp"
#include "system/desktop_lock.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/executor/blocking.hpp"

namespace kelo::commands::workflow {

namespace executor = kelo::workflow::executor;

runtime::Task<support::Result<executor::WorkflowRunResult, std::string>> execute_system_workflow(
    std::string workflow_id, std::map<std::string, std::string> variables) {
    auto definition = kelo::workflow::registry::find_workflow(workflow_id);
    if (!definition) co_return support::err(fmt::format("System workflow not found: {}", workflow_id));
    for (const auto& variable : definition->variables) {
        if (variable.required && !variables.contains(variable.name)) {
            co_return support::err(fmt::format("Missing required variable: {}", variable.name));
        }
    }
    const auto exact = exact::detector::find_exact_window();
    if (!exact) co_return support::err(std::string("Exact PMS is not running"));
    // Its steps click and type into Exact: held until the run has ended.
    auto desktop = system::desktop::try_lease_desktop();
    if (!desktop) co_return support::err(std::string(system::desktop::kDesktopBusy));

    auto job = [definition = std::move(*definition), variables = std::move(variables), hwnd = exact->hwnd]() mutable {
        return executor::execute_workflow_blocking(std::move(definition), std::move(variables), hwnd);
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return support::err(fmt::format("Execution task failed: {}", joined.error()));
    if (!*joined) co_return support::err(joined->error().display());
    co_return std::move(**joined);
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
