// Linear runs of a definition's steps and the blocking UI operations, on the simulated desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/desktop/scoped_desktop.hpp"
#include "workflow/executor/blocking.hpp"
#include "workflow/executor/linear.hpp"

namespace kelo::workflow::executor {
namespace {

using platform::PatternId;
using sim::desktop::Element;

// Each test gets its own simulated desktop: a target window holding a button that supports invoke
// and an edit field that supports value, and a second window that shows whether the foreground
// moved. Members are initialised in declaration order, so sim has to stay first, and window must
// precede save and notes, which are added under its root.
class LinearRun : public ::testing::Test {
protected:
    sim::desktop::ScopedDesktop sim;
    platform::Hwnd window = sim->add_window({.title = "EXACT", .rect = {0, 0, 800, 600}});
    Element& save = sim->root(window).add("button", "Save").set_rect({10, 10, 90, 40}).support(PatternId::invoke);
    Element& notes = sim->root(window).add("edit", "Notes").set_editable(true).set_rect({10, 60, 300, 90})
                         .support(PatternId::value);
    platform::Hwnd other = sim->add_window({.title = "Other"});

    static WorkflowDefinition linear(std::vector<WorkflowStep> steps) {
        WorkflowDefinition d;
        d.id = "linear-test";
        d.name = "Linear Test";
        d.steps = std::move(steps);
        return d;
    }
    // Measures on the simulated clock, so start must come from sim.clock() too; the cast drops any
    // fraction of a millisecond.
    std::chrono::milliseconds since(runtime::SteadyTime start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(sim.clock().now() - start);
    }
};

// The placeholder is filled from the variables passed to the run, which is why the first test
// finds Smith in the field. The 300 ms delay feeds that test's lower bound on the run's duration.
const WorkflowStep kTypePatient{.target = {.name = "Notes"},
                                .value = StepValue::variable("{{patient}}"),
                                .description = "Type the patient",
                                .action = StepAction::type(),
                                .delay_ms = 300};
const WorkflowStep kClickMissing{.target = {.name = "Missing"}, .value = std::nullopt, .description = "Click missing", .action = StepAction::click()};
const WorkflowStep kClickSave{.target = {.name = "Save"}, .value = std::nullopt, .description = "Click save", .action = StepAction::click()};

TEST_F(LinearRun, FailingSecondStepEndsTheRunWithTwoResults) {
    auto run = execute_workflow(linear({kTypePatient, kClickMissing, kClickSave}), {{"patient", "Smith"}}, window);
    // A failed step is not a failed call: the run still yields a value, and the step's error is
    // found inside it.
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(notes.value(), "Smith");
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 0u);  // the third step never ran
    const std::string error = R"(Element not found: name="Missing")";
    EXPECT_FALSE(run->success);
    // Only successful steps are counted here: 1 of 3, while step_results holds 2 entries because
    // the failing step is recorded as well.
    EXPECT_EQ(run->steps_executed, 1u);
    EXPECT_EQ(run->total_steps, 3u);
    EXPECT_EQ(run->error_message, error);
    ASSERT_EQ(run->step_results.size(), 2u);
    EXPECT_TRUE(run->step_results[0].success);
    EXPECT_EQ(run->step_results[0].step_index, 0u);
    EXPECT_EQ(run->step_results[0].action, "Type");
    EXPECT_LT(run->step_results[0].duration_ms, 300u);  // the pause after it is not counted
    EXPECT_FALSE(run->step_results[1].success);
    EXPECT_EQ(run->step_results[1].step_index, 1u);
    EXPECT_EQ(run->step_results[1].description, "Click missing");
    EXPECT_EQ(run->step_results[1].error_message, error);
    // The missing element is searched for at least 5 seconds before the step gives up, unlike the
    // single look in ElementReadIsOneStrictSearch.
    EXPECT_GE(run->step_results[1].duration_ms, 5000u);
    // Lower bound of 5500 ms: the 200 ms that even an empty run takes, the first step's 300 ms
    // pause, and the failed search.
    EXPECT_GE(run->duration_ms, 200u + 300u + 5000u);
}

TEST_F(LinearRun, EmptyStepListSucceedsAfterBringingTheWindowForward) {
    sim->activate(other);
    const auto start = sim.clock().now();
    auto run = execute_workflow(linear({}), {}, window);
    ASSERT_TRUE(run);
    EXPECT_EQ(sim->get_foreground_window(), window);
    EXPECT_GE(since(start), std::chrono::milliseconds(200));
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->steps_executed, 0u);
    EXPECT_EQ(run->total_steps, 0u);
    EXPECT_TRUE(run->step_results.empty());
    // Compares the whole text, which pins the key order, the null error and a duration of exactly
    // 200 ms, where the check above only sets a minimum.
    EXPECT_EQ(run->to_json().dump(),
              R"({"success":true,"workflow_id":"linear-test","workflow_name":"Linear Test","steps_executed":0,)"
              R"("total_steps":0,"duration_ms":200,"error_message":null,"step_results":[]})");
}

TEST_F(LinearRun, ResultsSerialiseInFieldOrder) {
    auto run = execute_workflow(linear({kClickSave, kClickMissing}), {}, window);
    ASSERT_TRUE(run);
    const auto json = run->to_json();
    // The step's 0 ms shows that the 200 ms spent before the steps belong to the run alone.
    EXPECT_EQ(json["step_results"][0].dump(),
              R"({"step_index":0,"description":"Click save","action":"Click","success":true,"error_message":null,)"
              R"("duration_ms":0})");
    EXPECT_EQ(json["step_results"][1]["error_message"], R"(Element not found: name="Missing")");
    EXPECT_EQ(json["success"], false);
}

TEST_F(LinearRun, AutomationThatCannotBeCreatedTouchesNothing) {
    sim->activate(other);
    sim->fail_create_ui_automation(platform::hr::class_not_registered);
    auto run = execute_workflow(linear({kClickSave}), {}, window);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().display().starts_with("UI Automation error: Failed to create UIAutomation: "))
        << run.error().display();
    // The foreground is unchanged, so automation has to be created before the window is brought
    // forward.
    EXPECT_EQ(sim->get_foreground_window(), other);

    // The blocking calls put their own prefix before the same message, and their error is plain
    // text instead of an object with display().
    auto blocking = perform_action_blocking(kClickSave, window);
    ASSERT_FALSE(blocking);
    EXPECT_TRUE(blocking.error().starts_with("UIA init failed: UI Automation error: Failed to create UIAutomation: "))
        << blocking.error();
    EXPECT_EQ(read_uia_tree_text_checked_blocking(window).error().substr(0, 17), "UIA init failed: ");
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 0u);
}

TEST_F(LinearRun, BlockingStepNeitherFocusesNorPauses) {
    sim->activate(other);
    WorkflowStep step = kClickSave;
    // Ten seconds is far above the one-second limit checked below, so honouring the delay would
    // fail the test.
    step.delay_ms = 10000;
    const auto start = sim.clock().now();
    ASSERT_TRUE(perform_action_blocking(step, window));
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 1u);
    EXPECT_EQ(sim->get_foreground_window(), other);
    EXPECT_LT(since(start), std::chrono::seconds(1));
}

TEST_F(LinearRun, ElementReadIsOneStrictSearch) {
    // The name is compared without regard to case: "save" finds the button, and the text returned
    // is its own spelling.
    EXPECT_EQ(read_element_blocking({.name = "save", .control_type = "button"}, window).value_or("<miss>"), "Save");
    const auto start = sim.clock().now();
    auto missing = read_element_blocking({.name = "Save", .parent = "Toolbar", .index = 1}, window);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), R"(Element not found: name="Save", parent="Toolbar")");
    EXPECT_EQ(since(start), std::chrono::milliseconds(0));  // no retry
}

TEST_F(LinearRun, WindowCaptureIsBase64Png) {
    auto image = capture_window_base64_blocking(window);
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->starts_with("iVBORw0KGgo"));
    auto missing = capture_window_base64_blocking(987654);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Screen capture failed: ")) << missing.error();
}

}  // namespace
}  // namespace kelo::workflow::executor
