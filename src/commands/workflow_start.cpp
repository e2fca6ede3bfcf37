/*
 * Decides whether a run may start and gathers what it starts from: the definition, the Exact
 * window and, when the desktop is needed, its lease. The lease is taken last, so a call that fails
 * an earlier check never holds the desktop.
 */
#include "commands/workflow_start.hpp"

#include <utility>

#include <fmt/format.h>

#include "workflow/catalogue/catalogue.hpp"
#include "workflow/desktop_use.hpp"

namespace kelo::commands::workflow {

namespace wf = kelo::workflow;

support::Result<CheckedStart, std::string> check_start(std::string_view workflow_id,
                                                       const std::map<std::string, std::string>& variables,
                                                       RunForm form) {
    auto definition = wf::registry::find_workflow(workflow_id);
    if (!definition) return support::err(fmt::format("System workflow not found: {}", workflow_id));
    if (form == RunForm::NodeTree && !definition->root) {
        return support::err(fmt::format("Workflow '{}' has no node tree", workflow_id));
    }
    for (const auto& variable : definition->variables) {
        // Only presence counts: a required variable given as empty text passes.
        if (variable.required && !variables.contains(variable.name)) {
            return support::err(fmt::format("Missing required variable: {}", variable.name));
        }
    }
    auto exact = exact::detector::find_exact_window();
    if (!exact) return support::err(std::string("Exact PMS is not running"));
    std::optional<system::desktop::DesktopLease> desktop;
    // The form is tested first because a linear run may have no tree; for a node-tree run `root`
    // was checked above.
    if (form == RunForm::LinearSteps || wf::drives_desktop(*definition->root)) {
        desktop = system::desktop::try_lease_desktop();
        if (!desktop) return support::err(std::string(system::desktop::kDesktopBusy));
    }
    return CheckedStart{std::move(*definition), std::move(*exact), std::move(desktop)};
}

}  // namespace kelo::commands::workflow
