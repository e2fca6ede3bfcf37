// Cancelling a run at each point of its life: before its task was let through, during the focus
// step, while a prompt waits, after the run had claimed its completion, and for an unknown id.
// Each gives exactly one "workflow:complete", an empty registry and a closed overlay.
#include <gtest/gtest.h>

#include <string>

#include "commands/workflow_run.hpp"
#include "workflow/context.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

namespace cmd = kelo::commands::workflow;

// "asking" stops at a prompt, so a test can cancel it at a known point, and its second node would
// send a message if the run went on. "short" has one node and waits for nothing by itself.
registry::WorkflowList cancel_workflows() {
    return {
        definition("asking", WorkflowNode::sequence("root", "Ask",
                                                    {
                                                        PromptNode{.id = "ask",
                                                                   .description = "Ask",
                                                                   .message = "Go on?",
                                                                   .variable = "answer",
                                                                   .options = std::nullopt,
                                                                   .prompt_type = std::string("confirm")},
                                                        WorkflowNode::message("after", "after the answer"),
                                                    })),
        definition("short", WorkflowNode::message("only", "hello")),
    };
}

// Checks that the events hold exactly one completion and that it reports a cancelled run: no
// success, a null result and zero usage.
void expect_one_cancelled_completion(const std::vector<Event>& events, const std::string& id) {
    std::size_t completions = 0;
    for (const auto& e : events) {
        if (e.name != "workflow:complete") continue;
        ++completions;
        // The workflow id and the elapsed time are copied from the event itself, so their values
        // are not checked here. Comparing the dumped text makes a missing or additional field fail
        // as well.
        EXPECT_EQ(e.payload.dump(), json({{"execution_id", id},
                                          {"workflow_id", e.payload["workflow_id"]},
                                          {"workflow_name", "Test Flow"},
                                          {"success", false},
                                          {"result", nullptr},
                                          {"error", "Cancelled"},
                                          {"elapsed_ms", e.payload["elapsed_ms"]},
                                          {"llm_input_tokens", 0},
                                          {"llm_output_tokens", 0},
                                          {"llm_calls", 0},
                                          {"deepgram_audio_ms", 0},
                                          {"llm_cost_micro_usd", 0},
                                          {"deepgram_cost_micro_usd", 0}})
                                        .dump());
    }
    EXPECT_EQ(completions, 1u);
}

class CancelRun : public RunFixture {
protected:
    // Members are constructed before SetUp runs, so the definitions are in place by the time the
    // application is built.
    registry::ScopedCatalogue catalogue_{cancel_workflows()};
};

TEST_F(CancelRun, WhileAPromptWaits) {
    const auto id = start("asking");
    // Once the prompt event has been read, the run has got as far as its prompt, so the cancel
    // cannot land earlier.
    events_until("workflow:prompt");
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", id}})), "");
    const auto events = events_until_complete();
    expect_one_cancelled_completion(events, id);
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_FALSE(overlay_open());  // at once, not 3 s later
    // A cancelled run writes no cost record, unlike a failed one.
    EXPECT_TRUE(cost_records().empty());
    EXPECT_TRUE(no_more_events());
    // The run has left the registry, so a late answer is refused for its id instead of being
    // queued.
    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", id}, {"response", "late"}})),
              "No active execution with id: " + id);
}

TEST_F(CancelRun, BeforeTheTaskIsLetThroughTheRunNeverRuns) {
    // Another window is put in front so that a focus step would visibly change the foreground; the
    // last check compares against this window.
    sim_->activate(sim_->add_window({.title = "Other"}));
    const auto foreground = sim_->get_foreground_window();
    // Preparing and launching are called separately to get a cancel in between. By now the run is
    // registered and its overlay is open, but its task has not been let through.
    auto prepared = cmd::prepare_run(*app_, *executions_, {.workflow_id = "short"}, rt_);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto id = prepared->execution_id();
    EXPECT_TRUE(overlay_open());
    cmd::cancel_workflow(*app_, *executions_, id);
    // Launching a run that was already cancelled still returns its id, so the caller sees no
    // difference from a normal start.
    EXPECT_EQ(cmd::launch_run(std::move(*prepared)), id);

    const auto events = events_until_complete();
    EXPECT_EQ(names(events), std::vector<std::string>{"workflow:complete"});  // never announced
    expect_one_cancelled_completion(events, id);
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_TRUE(overlay_closes());
    EXPECT_TRUE(no_more_events());
    EXPECT_TRUE(cost_records().empty());
    EXPECT_EQ(sim_->get_foreground_window(), foreground);  // no focus step ran
}

TEST_F(CancelRun, AfterTheRunClaimedItsCompletionOnlyRemovesAndCloses) {
    // The run is put together by hand, because its state, completion claimed but still registered,
    // is too brief to catch in a real run.
    auto [sender, receiver] = make_prompt_channel();
    context::ExecutionHandle handle(sender);
    handle.workflow_id = "short";
    handle.workflow_name = "Test Flow";
    // Whoever sets this flag first sends the completion. Cancel finds it set, so it must send none
    // and only do the tidying up.
    handle.completed->store(true);  // the run task got there first
    executions_->insert("claimed", std::move(handle));
    ASSERT_TRUE(overlay::open_progress_overlay(*app_, "Test Flow", 1, "claimed"));

    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", "claimed"}})), "");
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_TRUE(overlay_closes());
    EXPECT_TRUE(no_more_events());
}

// Cancelling an unknown id is no error: the call succeeds with null. The overlay closes even
// though it was opened for a different id, "other".
TEST_F(CancelRun, UnknownIdOnlyClosesTheOverlay) {
    ASSERT_TRUE(overlay::open_progress_overlay(*app_, "Test Flow", 1, "other"));
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", "never-registered"}})), "");
    EXPECT_TRUE(overlay_closes());
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_TRUE(no_more_events());
}

// The focus step sleeps 200 ms on the clock; without auto-advance the run stays inside it.
class CancelDuringFocus : public RunFixture {
protected:
    CancelDuringFocus() : RunFixture(/*auto_advance=*/false) {}
    registry::ScopedCatalogue catalogue_{cancel_workflows()};
};

TEST_F(CancelDuringFocus, StopsTheRunBeforeAnyNode) {
    const auto id = start("short");
    // Reading stops at the first thinking event, so both start announcements are consumed here and
    // the later list can hold the completion alone.
    const auto announced = events_until("workflow:thinking");
    EXPECT_EQ(names(announced), (std::vector<std::string>{"workflow:started", "workflow:thinking"}));
    // Without this wait the cancel could arrive before the focus step has begun, and the test
    // would cover a different moment.
    sim_.clock().wait_for_sleepers(1);  // inside the focus step
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", id}})), "");
    const auto events = events_until_complete();
    EXPECT_EQ(names(events), std::vector<std::string>{"workflow:complete"});
    expect_one_cancelled_completion(events, id);
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_FALSE(overlay_open());
    // Five seconds is far more than the 200 ms sleep. If the run were still alive, its node events
    // or a second completion would now arrive ahead of the marker.
    sim_.clock().advance(std::chrono::seconds(5));  // the focus job ends; the aborted run stays ended
    EXPECT_TRUE(no_more_events());
    EXPECT_TRUE(cost_records().empty());
}

}  // namespace
}  // namespace kelo::workflow::testing
