/*
 * Registers the commands that start a workflow run, cancel it and answer its prompts. All of them
 * share the one managed WorkflowExecutionState, and the later two address a run by the execution
 * id in their arguments. Arguments are decoded first, then the state is fetched, then
 * commands::workflow does the work, so a malformed call never reaches the state.
 */
#include <memory>
#include <string>
#include <utility>

#include "commands/registry.hpp"
#include "commands/workflow_run.hpp"
#include "lib/registry.hpp"
#include "workflow/perio/jaw_layout.hpp"

namespace kelo::lib {

using commands::Args;
using commands::Outcome;
using commands::Registry;
using commands::RuntimeBody;

namespace {

using kelo::workflow::context::WorkflowExecutionState;

// The state is registered at start-up; a build without it answers instead of crashing.
support::Result<std::shared_ptr<WorkflowExecutionState>, std::string> execution_state(const framework::App& app,
                                                                                      const Args& args) {
    if (auto state = app.state<WorkflowExecutionState>()) return state;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

// Decodes the arguments of a start in a fixed order and returns at the first one that fails, so a
// caller sees one error even if several are wrong. The id and the variables are required; the
// appointment and the layout may be absent.
support::Result<commands::workflow::StartRequest, std::string> start_request(const Args& args) {
    commands::workflow::StartRequest request;
    KELO_TRY(workflow_id, args.text("workflowId"));
    KELO_TRY(variables, args.text_map("variables"));
    KELO_TRY(appointment_id, args.optional_text("appointmentId"));
    KELO_TRY(layout, args.optional_record<std::optional<kelo::workflow::perio::PerioJawLayout>>(
                         "perioLayout", kelo::workflow::perio::read_perio_layout));
    request.workflow_id = std::move(workflow_id);
    request.variables = std::move(variables);
    request.appointment_id = std::move(appointment_id);
    request.perio_layout = layout;
    return request;
}

}  // namespace

void register_workflow_run_commands(Registry& registry) {
    registry.add("start_workflow", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(request, start_request(args));
        KELO_CO_TRY(state, execution_state(app, args));
        // The app and the state are passed on without being moved, while the request is given away
        // and must not be read afterwards.
        KELO_CO_TRY(started, commands::workflow::start_workflow(app, *state, std::move(request)));
        co_return nlohmann::ordered_json(started);
    }));
    registry.add("cancel_workflow", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(execution_id, args.text("executionId"));
        KELO_CO_TRY(state, execution_state(app, args));
        // Nothing is returned to check, so the command answers null once the id and the state are
        // there.
        commands::workflow::cancel_workflow(app, *state, execution_id);
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("respond_to_prompt", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(execution_id, args.text("executionId"));
        KELO_CO_TRY(response, args.text("response"));
        KELO_CO_TRY(state, execution_state(app, args));
        // Unlike a cancellation, a response can be refused, and that error goes back to the
        // caller.
        KELO_CO_TRY_VOID(commands::workflow::respond_to_prompt(*state, execution_id, std::move(response)));
        co_return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace kelo::lib
