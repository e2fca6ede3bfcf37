/*
 * Runs a workflow's steps one after another on the calling thread and keeps a record of each as it
 * goes. The step from the definition is copied with its variables filled in, the copy goes to
 * perform_action, and the outcome becomes a StepResult appended to the run. A failing step is
 * still an ordinary return value, so a caller has to look at success as well as at the Result
 * itself. All timings and pauses use the same runtime clock.
 */
#include "workflow/executor/linear.hpp"

#include <chrono>
#include <utility>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/json.hpp"
#include "system/window.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"
#include "workflow/executor/log_target.hpp"

namespace kelo::workflow::executor {
namespace {

constexpr auto kForwardPause = std::chrono::milliseconds(200);

// The result of the restore is dropped, so a window that refuses the foreground does not end the
// run; the steps then succeed or fail by themselves. The pause happens either way.
void bring_forward(platform::Hwnd hwnd) {
    (void)system::window::restore_to_foreground(hwnd);
    runtime::clock().sleep_blocking(kForwardPause);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json StepResult::to_json() const {
    nlohmann::ordered_json out;
    out["step_index"] = step_index;
    out["description"] = description;
    out["action"] = action;
    out["success"] = success;
    out["error_message"] = support::or_null(error_message);
    out["duration_ms"] = duration_ms;
    return out;
}

nlohmann::ordered_json WorkflowRunResult::to_json() const {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const auto& step : step_results) steps.push_back(step.to_json());
    nlohmann::ordered_json out;
    out["success"] = success;
    out["workflow_id"] = workflow_id;
    out["workflow_name"] = workflow_name;
    out["steps_executed"] = steps_executed;
    out["total_steps"] = total_steps;
    out["duration_ms"] = duration_ms;
    out["error_message"] = support::or_null(error_message);
    out["step_results"] = std::move(steps);
    return out;
}

support::Result<WorkflowRunResult, error::AgentError> execute_workflow(const WorkflowDefinition& definition,
                                                                       TextVariables variables, platform::Hwnd hwnd) {
    const auto start = runtime::clock().now();
    const std::size_t total = definition.steps.size();
    log::info(kTarget, "Executing workflow '{}' with {} steps", definition.name, total);

    // Both objects come before bring_forward, so a failure here returns while the foreground
    // window is still unchanged.
    KELO_TRY(reader, uia::tree::UiaTreeReader::create());
    KELO_TRY(patterns, uia::patterns::UiaPatterns::create());
    bring_forward(hwnd);

    WorkflowRunResult run;
    run.workflow_id = definition.id;
    run.workflow_name = definition.name;
    run.total_steps = total;

    for (std::size_t i = 0; i < total; ++i) {
        const WorkflowStep& step = definition.steps[i];
        const auto step_start = runtime::clock().now();
        // The definition is const and stays as it was: substitution yields a copy, and the action
        // text in the log and in the result comes from that copy.
        const WorkflowStep substituted = substitute_step_variables(step, variables);
        const std::string action = substituted.action.display();
        log::debug(kTarget, "Executing step {}/{}: {} - {}", i + 1, total, action, substituted.description);

        auto done = perform_action(substituted, hwnd, reader, patterns);
        StepResult result{.step_index = i,
                          .description = step.description,
                          .action = action,
                          .success = static_cast<bool>(done),
                          .error_message = std::nullopt,
                          .duration_ms = runtime::whole_ms_since(step_start)};
        if (!done) {
            std::string text = done.error().display();
            log::error(kTarget, "Step {} failed: {}", i + 1, text);
            // The text is copied into the step's result first and moved into the run afterwards;
            // the other order would leave the step with a moved-from string. steps_executed is not
            // raised on this path: if the third of five steps fails, it is 2, while step_results
            // holds three entries, the last with step_index 2.
            result.error_message = text;
            run.step_results.push_back(std::move(result));
            run.error_message = std::move(text);
            run.duration_ms = runtime::whole_ms_since(start);
            return run;
        }
        run.step_results.push_back(std::move(result));
        // The step's duration is already fixed here, so the pause counts only towards the run: a
        // 40 ms step with delay_ms 500 reports 40 but adds about 540 to the total. The last step's
        // delay is waited out too.
        if (step.delay_ms != 0) runtime::clock().sleep_blocking(std::chrono::milliseconds(step.delay_ms));
        ++run.steps_executed;
    }

    run.success = true;
    run.duration_ms = runtime::whole_ms_since(start);
    return run;
}

}  // namespace kelo::workflow::executor
