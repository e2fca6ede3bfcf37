// The workflow commands' registry, as start-up assembles it: the catalogue, the runs, the direct
// executions and intent matching.
#pragma once

#include "commands/command_table.hpp"
#include "commands/workflow.hpp"
#include "commands/workflow_exec.hpp"
#include "commands/workflow_match.hpp"
#include "commands/workflow_run.hpp"
#include "common/registry_call.hpp"

namespace kelo::workflow::testing {

inline const commands::Registry& workflow_registry() {
    return commands::testing::family_registry<&commands::workflow::register_workflow_commands,
                                              &commands::workflow::register_workflow_run_commands,
                                              &commands::workflow::register_workflow_exec_commands,
                                              &commands::workflow::register_workflow_match_commands>();
}

}  // namespace kelo::workflow::testing
