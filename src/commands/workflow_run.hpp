// Starting, cancelling and answering workflow runs: "start_workflow", "cancel_workflow",
// "respond_to_prompt", and the run task that takes a run from the focus step to its one
// "workflow:complete".
//
// A run's task is spawned before the run is registered, so the registry holds its abort handle
// from the first moment a cancel can find the run; the task then waits at a gate until the
// start command has announced the run. A run cancelled before the gate opens never runs: no
// focus step, no node, no cost record.
//
// The workflow command family is in commands::workflow, the name the run task's log target
// carries, though it lives in commands/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/execution_state.hpp"
#include "workflow/jaw_layout.hpp"

namespace kelo::commands {
class Registry;
}

namespace kelo::commands::workflow {

using kelo::workflow::context::WorkflowExecutionState;

struct StartRequest {
    std::string workflow_id{};
    std::map<std::string, std::string> variables{};
    std::optional<std::string> appointment_id{};
    std::optional<kelo::workflow::PerioJawLayout> perio_layout{};
};

// A run that is registered, has its overlay and its context, and whose task waits at its gate.
class PreparedRun {
public:
    struct Inner;
    explicit PreparedRun(std::unique_ptr<Inner> inner);
    PreparedRun(PreparedRun&&) noexcept;
    PreparedRun& operator=(PreparedRun&&) noexcept;
    ~PreparedRun();

    const std::string& execution_id() const;

private:
    friend std::string launch_run(PreparedRun run);
    std::unique_ptr<Inner> inner_;
};

// The start checks of a node-tree run (workflow_start.hpp), each ending the call. Then the
// execution id, the spawned (gated) run task on `rt`, the registration and the overlay.
support::Result<PreparedRun, std::string> prepare_run(const framework::App& app, const WorkflowExecutionState& state,
                                                      StartRequest request, runtime::Runtime& rt);
// Sends "workflow:started" and "Starting workflow: {}" and opens the gate; returns the
// execution id. A run cancelled in the meantime is not announced and its task never runs.
std::string launch_run(PreparedRun run);

// "start_workflow": prepare_run then launch_run, on the runtime of the calling worker.
support::Result<std::string, std::string> start_workflow(const framework::App& app,
                                                         const WorkflowExecutionState& state, StartRequest request);

// "cancel_workflow": never fails; an unknown id only closes the overlay.
void cancel_workflow(const framework::App& app, const WorkflowExecutionState& state, const std::string& execution_id);

// "respond_to_prompt".
support::Result<void, std::string> respond_to_prompt(const WorkflowExecutionState& state,
                                                     const std::string& execution_id, std::string response);

// Waits 3 s on the runtime's clock, then closes the progress overlay.
runtime::Task<void> close_overlay_later(framework::App app);

// "start_workflow", "cancel_workflow" and "respond_to_prompt".
void register_workflow_run_commands(Registry& registry);

}  // namespace kelo::commands::workflow
