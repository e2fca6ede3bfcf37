#include <utility>

#include "commands/workflow_exec.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_workflow_exec_commands(Registry& registry) {
    registry.add("execute_system_workflow", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        auto workflow_id = args.text("workflowId");
        if (!workflow_id) co_return support::err(std::move(workflow_id).error());
        auto variables = args.text_map("variables");
        if (!variables) co_return support::err(std::move(variables).error());
        // The call is its own statement: its arguments must not be temporaries of the co_await.
        auto task = commands::workflow::execute_system_workflow(std::move(*workflow_id), std::move(*variables));
        auto run = co_await std::move(task);
        if (!run) co_return support::err(std::move(run).error());
        co_return run->to_json();
    }));
}

}  // namespace kelo::lib
