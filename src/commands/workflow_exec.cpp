#include "commands/workflow_exec.hpp"

#include <utility>

#include <fmt/format.h>

#include "exact/detector.hpp"
#include "system/desktop_lock.hpp"
#include "workflow/executor/blocking.hpp"
#include "workflow/registry.hpp"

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

}  // namespace kelo::commands::workflow
