/*
 * Registers the commands that turn user input or a workflow id into a match result. Parsing reads
 * the managed workflow state, while intent matching and the lookup by id work from their argument
 * alone. Only the intent match is awaited.
 */
#include <memory>
#include <string>
#include <utility>

#include "commands/workflow.hpp"
#include "commands/workflow_match.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_workflow_match_commands(Registry& registry) {
    registry.add("parse_command", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(input, args.text("input"));
        const auto state = app.state<commands::workflow::WorkflowState>();
        if (!state) co_return support::err("state not managed for field `state` on command `" + args.command() + "`");
        co_return commands::workflow::parse_command(*state, input);
    }));
    registry.add("match_system_command", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(input, args.text("input"));
        // The task is made in its own statement, which keeps temporaries out of the co_await
        // expression; the input is moved into it.
        auto match = commands::workflow::match_workflow_intent(std::move(input));
        const commands::workflow::WorkflowMatchResult result = co_await std::move(match);
        co_return result.to_json();
    }));
    registry.add("get_workflow_match_result", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(workflow_id, args.text("workflowId"));
        co_return commands::workflow::get_workflow_match_result(workflow_id).to_json();
    }));
}

}  // namespace kelo::lib
