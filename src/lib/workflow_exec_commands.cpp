#include <utility>

#include "commands/workflow_exec.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_workflow_exec_commands(Registry& registry) {
    registry.add("execute_system_workflow", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(workflow_id, args.text("workflowId"));
        KELO_CO_TRY(variables, args.text_map("variables"));
        // The call is its own statement: its arguments must not be temporaries of the co_await.
        auto task = commands::workflow::execute_system_workflow(std::move(workflow_id), std::move(variables));
        KELO_CO_TRY(run, co_await std::move(task));
        co_return run.to_json();
    }));
}

}  // namespace kelo::lib
