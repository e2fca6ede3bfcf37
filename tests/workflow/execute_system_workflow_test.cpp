// "execute_system_workflow" through the command registry, with the simulated Exact open: the
// checks in their order, the built-in workflow's empty step list, and a linear workflow whose
// step result comes back as the reply.
#include <gtest/gtest.h>

#include <string>

#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

using platform::PatternId;

// Sends the command through call() and inspects the reply against a simulated desktop on which
// RunFixture has a window for Exact. A test that needs its own workflow calls install_linear
// first, which puts a scoped catalogue in place, and then execute with an id and variables.
// Outcomes fall into two kinds: refused arguments, failed checks and automation that cannot start
// come back as the command's error, while a failing step comes back as a successful reply whose
// success field is false.
class ExecuteSystemWorkflow : public RunFixture {
protected:
    // Without a second argument an empty object is sent, so the variables key is still present.
    // Leaving the key out is a different case, refused as a malformed argument.
    framework::ReplyValue execute(const std::string& id, json variables = json::object()) {
        return call("execute_system_workflow", {{"workflowId", id}, {"variables", std::move(variables)}});
    }
    // Installs one linear workflow with the required variables A and B.
    void install_linear(std::vector<WorkflowStep> steps) {
        // C is declared but not required, so the tests can omit it without an error.
        WorkflowDefinition d;
        d.id = "linear";
        d.name = "Linear Flow";
        d.steps = std::move(steps);
        d.variables = {{"A", "first", true, std::nullopt}, {"B", "second", true, std::nullopt},
                       {"C", "optional", false, std::nullopt}};
        // emplace destroys a catalogue that is already held before it builds the new one, so two
        // scoped catalogues never overlap within a test.
        catalogue_.emplace(registry::WorkflowList{std::move(d)});
    }
    // Empty until install_linear is called, so a test that does not call it runs with the built-in
    // workflows. The member keeps the installed list in place until the fixture is destroyed.
    std::optional<registry::ScopedCatalogue> catalogue_;
};

TEST_F(ExecuteSystemWorkflow, BuiltInWorkflowRunsItsEmptyStepListAfterFrontingExact) {
    // Another window is put in front first; otherwise the foreground check below would pass even
    // if the command did nothing to Exact's window.
    sim_->activate(sim_->add_window({.title = "Other"}));
    const auto reply = execute("system-perio-charting");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(sim_->get_foreground_window(), exact_.window);
    const auto& run = reply.value;
    EXPECT_EQ(run["success"], true);
    EXPECT_EQ(run["workflow_id"], "system-perio-charting");
    EXPECT_EQ(run["workflow_name"], "Perio Charting");
    EXPECT_EQ(run["steps_executed"], 0);
    EXPECT_EQ(run["total_steps"], 0);
    // Even with no steps the run takes at least 200 ms, so this bound holds the command to the
    // time it spends around the step list.
    EXPECT_GE(run["duration_ms"].get<std::uint64_t>(), 200u);
    EXPECT_TRUE(run["error_message"].is_null());
    EXPECT_EQ(run["step_results"], json::array());
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_TRUE(no_more_events());  // no workflow events, no overlay
    EXPECT_FALSE(overlay_open());
}

// The order is id, then required variables in their declared order, then the running program.
// Exact's window is destroyed at the start, so every earlier error also proves that its check came
// before the one for Exact.
TEST_F(ExecuteSystemWorkflow, ChecksRunInOrderBeforeAnythingIsTouched) {
    install_linear({});
    sim_->destroy_window(exact_.window);
    struct Case {
        const char* what;
        std::string id;
        json variables;
        std::string error;
    };
    // The id is matched with its case. A required variable only has to be present: {"A": ""}
    // satisfies A, so the error moves on to B, and with both present but empty the run reaches the
    // check for Exact.
    const Case cases[] = {
        {"id in another case", "LINEAR", json::object(), "System workflow not found: LINEAR"},
        {"first required missing", "linear", {{"B", "x"}}, "Missing required variable: A"},
        {"empty variables", "linear", json::object(), "Missing required variable: A"},
        {"second required missing", "linear", {{"A", ""}}, "Missing required variable: B"},
        {"Exact not running", "linear", {{"A", ""}, {"B", ""}}, "Exact PMS is not running"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(execute(c.id, c.variables)), c.error) << c.what;
}

// Both calls fail on the shape of the arguments: the first has no variables key, the second gives
// a number where text is expected. Only the start of the message is compared, up to the reason
// that follows the colon.
TEST_F(ExecuteSystemWorkflow, MalformedArgumentsAreRefusedByTheCommandLayer) {
    auto missing = call("execute_system_workflow", {{"workflowId", "linear"}});
    EXPECT_TRUE(error_of(missing).starts_with("invalid args `variables` for command `execute_system_workflow`: "))
        << error_of(missing);
    auto not_text = execute("linear", {{"A", 1}});
    EXPECT_TRUE(error_of(not_text).starts_with("invalid args `variables` for command `execute_system_workflow`: "))
        << error_of(not_text);
}

TEST_F(ExecuteSystemWorkflow, StepFailureIsAReplyAndExtraVariablesReachTheSteps) {
    auto& note = sim_->root(exact_.window).add("edit", "Quick note").set_rect({100, 100, 400, 130}).support(PatternId::value);
    // The first step succeeds and the second cannot, as no such button exists. The first uses a
    // variable that the definition does not declare; it is still handed to the steps and
    // substituted.
    install_linear({
        {.target = {.name = "Quick note"}, .value = StepValue::variable("{{extra}}"), .description = "Write the note",
         .action = StepAction::type()},
        {.target = {.name = "No such button"}, .value = std::nullopt, .description = "Press it",
         .action = StepAction::click()},
    });
    const auto reply = execute("linear", {{"A", "1"}, {"B", "2"}, {"extra", "Recall in 6 months"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(note.value(), "Recall in 6 months");
    const auto& run = reply.value;
    EXPECT_EQ(run["success"], false);
    EXPECT_EQ(run["workflow_name"], "Linear Flow");
    // Only the step that succeeded counts as executed, but the failed one gets a result too: 1
    // executed, 2 results. The run's own error text is that of the failed step.
    EXPECT_EQ(run["steps_executed"], 1);
    EXPECT_EQ(run["total_steps"], 2);
    EXPECT_EQ(run["error_message"], R"(Element not found: name="No such button")");
    ASSERT_EQ(run["step_results"].size(), 2u);
    EXPECT_EQ(run["step_results"][1]["description"], "Press it");
    EXPECT_EQ(run["step_results"][1]["error_message"], run["error_message"]);
}

// The step list is empty and the run still needs UI Automation, so a creation failure shows up
// here. It is not tied to a step, so it becomes the command's error and there is no run summary.
TEST_F(ExecuteSystemWorkflow, AutomationFailureIsTheCommandsError) {
    install_linear({});
    sim_->fail_create_ui_automation(platform::hr::class_not_registered);
    const auto error = error_of(execute("linear", {{"A", ""}, {"B", ""}}));
    EXPECT_TRUE(error.starts_with("UI Automation error: Failed to create UIAutomation: ")) << error;
}

}  // namespace
}  // namespace kelo::workflow::testing
