// The checks that start a run of a built-in workflow, shared by "start_workflow" (a node tree)
// and "execute_system_workflow" (linear steps): the definition, its required variables, Exact's
// window and the desktop lease, in that order, each ending the call with its own text.
//
// Like the rest of the workflow command family it is in commands::workflow, the name the run
// task's log target carries, though it lives in commands/.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exact/detector.hpp"
#include "support/result.hpp"
#include "system/desktop_lock.hpp"
#include "workflow/types.hpp"

namespace kelo::commands::workflow {

// How the run goes through the definition: its node tree, or its linear steps.
enum class RunForm { NodeTree, LinearSteps };

// What a run starts from once every check has passed.
struct CheckedStart {
    kelo::workflow::WorkflowDefinition definition;
    exact::detector::ExactWindow exact;
    // Held for the whole run when its steps drive the desktop; given back when the run ends.
    std::optional<system::desktop::DesktopLease> desktop;
};

// The checks, in order, each ending the call: "System workflow not found: {}", for a node-tree
// run "Workflow '{}' has no node tree", "Missing required variable: {}" (the first in the
// definition's order), "Exact PMS is not running", then the desktop lease: a linear run always
// takes it, a node-tree run when its tree drives the desktop; another run holding it is the
// lease's busy text.
support::Result<CheckedStart, std::string> check_start(std::string_view workflow_id,
                                                       const std::map<std::string, std::string>& variables,
                                                       RunForm form);

}  // namespace kelo::commands::workflow
