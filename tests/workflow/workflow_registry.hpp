// The workflow commands' registry, as start-up assembles it: the catalogue, the runs, the direct
// executions and intent matching.
#pragma once

#include "commands/registry.hpp"
#include "commands/workflow.hpp"
#include "commands/workflow_exec.hpp"
#include "commands/workflow_match.hpp"
#include "commands/workflow_run.hpp"

namespace kelo::workflow::testing {

inline const commands::Registry& workflow_registry() {
    static const commands::Registry registry = [] {
        commands::Registry r;
        commands::workflow::register_workflow_commands(r);
        commands::workflow::register_workflow_run_commands(r);
        commands::workflow::register_workflow_exec_commands(r);
        commands::workflow::register_workflow_match_commands(r);
        return r;
    }();
    return registry;
}

}  // namespace kelo::workflow::testing
