/*
 * Registers the two read-only lookups on workflows: the system workflows, which need no state, and
 * the trigger patterns, which are read from the managed workflow state. Both are coroutine bodies
 * that pass the looked-up value straight on as the outcome.
 */
#include <memory>
#include <string>

#include "commands/workflow.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {
namespace {

using kelo::commands::workflow::WorkflowState;

// The state is registered at start-up; a build without it answers instead of crashing.
support::Result<std::shared_ptr<WorkflowState>, std::string> workflow_state(const framework::App& app, const Args& args) {
    if (auto state = app.state<WorkflowState>()) return state;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

}  // namespace

void register_workflow_commands(Registry& registry) {
    registry.add("get_system_workflows", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return commands::workflow::get_system_workflows();
    }));
    registry.add("get_trigger_patterns", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        // A missing state ends the command here, so the dereference below has an object.
        KELO_CO_TRY(state, workflow_state(app, args));
        co_return commands::workflow::get_trigger_patterns(*state);
    }));
}

}  // namespace kelo::lib
