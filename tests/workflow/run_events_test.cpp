// Runs from "start_workflow" to their one "workflow:complete": the events in order with their
// payloads, the result, the failure report, prompt answers, and what a run leaves behind (an
// empty registry, a closed overlay, one cost record).
#include <gtest/gtest.h>

#include <string>

#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

// Runs the synthetic workflows below through the real commands, each chosen for one outcome: a
// result, no result, a failing node, a prompt, a required variable and a definition without a
// tree.
class WorkflowRun : public RunFixture {
protected:
    void SetUp() override { RunFixture::SetUp(); }

    // The definitions hold their placeholders both with inner spaces, as in {{ name }}, and
    // without, as in {{who}}; the tests expect both forms to be filled in. The variable "_result"
    // is the one whose value becomes the run's result.
    registry::ScopedCatalogue catalogue_{{
        definition("greeting", WorkflowNode::sequence("root", "Greet the operator",
                                                      {
                                                          WorkflowNode::set_variable("set-result", "_result", "Greeted", "Setting the result"),
                                                          WorkflowNode::message("hello", "Hello {{ name }}"),
                                                      })),
        definition("no-result", WorkflowNode::message("only", "Nothing to report")),
        definition("failing", WorkflowNode::sequence("root", "Fail in the middle",
                                                     {
                                                         WorkflowNode::message("first", "one"),
                                                         WorkflowNode::custom_action("custom", "frobnicate", "Doing a custom thing"),
                                                         WorkflowNode::message("third", "never"),
                                                     })),
        definition("asking", WorkflowNode::sequence("root", "Ask and answer",
                                                    {
                                                        PromptNode{.id = "ask",
                                                                   .description = "Ask for a name",
                                                                   .message = "Name for {{who}}?",
                                                                   .variable = "answer",
                                                                   .options = std::vector<std::string>{"a", "b"},
                                                                   .prompt_type = std::nullopt},
                                                        WorkflowNode::message("echo", "Got {{answer}}"),
                                                    })),
        definition("needs-name", WorkflowNode::message("only", "Hi {{name}}"),
                   {WorkflowVariable{.name = "name", .description = "who", .required = true, .default_value = {}}}),
        [] {
            // The helper sets a root in each definition it makes, so this one is built first and
            // its root removed afterwards.
            auto d = definition("no-tree", WorkflowNode{});
            d.root.reset();
            return d;
        }(),
    }};
};

TEST_F(WorkflowRun, SuccessfulRunSendsItsEventsInOrderAndCleansUp) {
    const auto id = start("greeting", {{"name", "Ann"}});
    // A failed start returns an empty id. Stopping here avoids waiting for events that would not
    // come.
    ASSERT_EQ(id.size(), 36u);
    const auto events = events_until_complete();
    // The two child nodes report between the root's start and its completion, so two node_complete
    // events follow each other near the end. The positions used below depend on this list: 9 is
    // the message and 11 the completion of the root.
    EXPECT_EQ(names(events), (std::vector<std::string>{
                                 "workflow:started", "workflow:thinking",                            // start command
                                 "workflow:node_start", "workflow:thinking",                         // root
                                 "workflow:node_start", "workflow:thinking", "workflow:node_complete",  // set
                                 "workflow:node_start", "workflow:thinking", "workflow:message",
                                 "workflow:node_complete",                                             // message
                                 "workflow:node_complete", "workflow:thinking", "workflow:complete",
                             }));
    // The total is 2, the two child nodes. The completed count also includes the root, which is
    // why it ends at 3 further down.
    EXPECT_EQ(events[0].payload.dump(),
              json({{"execution_id", id}, {"workflow_name", "Test Flow"}, {"total_nodes", 2}}).dump());
    // The thinking line quotes the message template as written, while the message event carries
    // the filled-in text, "Hello Ann".
    EXPECT_EQ(thinking(events), (std::vector<std::string>{"Starting workflow: Test Flow", "Greet the operator",
                                                          "Setting the result", "Message user: Hello {{ name }}",
                                                          "Workflow completed successfully"}));
    EXPECT_EQ(events[9].payload.dump(), json({{"execution_id", id}, {"message", "Hello Ann"}}).dump());
    EXPECT_EQ(events[11].payload["completed_nodes"], 3);  // the root completes last

    const auto& complete = events.back().payload;
    EXPECT_EQ(complete["execution_id"], id);
    EXPECT_EQ(complete["workflow_id"], "greeting");
    EXPECT_EQ(complete["success"], true);
    EXPECT_EQ(complete["result"], "Greeted");
    EXPECT_TRUE(complete["error"].is_null());
    EXPECT_EQ(complete["llm_calls"], 0);
    EXPECT_EQ(complete["llm_cost_micro_usd"], 0);

    // Removal from the registry and the closing of the overlay may come after the completion event
    // has been read, so both are polled for.
    EXPECT_TRUE(eventually([&] { return executions_->active() == 0; }));
    EXPECT_TRUE(overlay_closes());
    // The cost file is read once, without polling, so the test relies on the record having been
    // written by the time the run has left the registry and the overlay is gone.
    const auto records = cost_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["execution_id"], id);
    EXPECT_EQ(records[0]["success"], true);
    EXPECT_TRUE(no_more_events());
}

TEST_F(WorkflowRun, OverlayShowsTheRunWhileItWaitsAndClosesAfterTheEnd) {
    const auto id = start("asking", {{"who", "Bob"}});
    // The run now stands at its prompt and cannot finish, which gives a stable moment to look at
    // the overlay.
    events_until("workflow:prompt");
    auto window = app_->get_window(overlay::kOverlayLabel);
    ASSERT_TRUE(window);
    auto state = window->state();
    ASSERT_TRUE(state);
    // The name is percent-encoded, so the space in "Test Flow" becomes %20. The total is again the
    // two child nodes, and eid ties the overlay to this run.
    EXPECT_EQ(state->config.url, "index.html?overlay=true&name=Test%20Flow&total=2&eid=" + id);
    EXPECT_EQ(executions_->active(), 1u);
    // Without an answer the run would stay at its prompt and the completion awaited next would not
    // arrive.
    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", id}, {"response", "Zed"}})), "");
    events_until_complete();
    EXPECT_TRUE(overlay_closes());
}

TEST_F(WorkflowRun, RunWithoutResultReportsTheDefaultText) {
    start("no-result");
    // The default result ends with a full stop, while the last thinking line of a successful run
    // has none; they are two separate texts.
    EXPECT_EQ(events_until_complete().back().payload["result"], "Workflow completed successfully.");
}

TEST_F(WorkflowRun, FailingNodeEndsTheRunWithItsErrorText) {
    const auto id = start("failing");
    const auto events = events_until_complete();
    // The action name is not registered, so the second node fails. Its error gets the "Step
    // execution failed" prefix, and the same text appears in the last thinking line and in the
    // completion.
    const std::string error = "Step execution failed: Unknown custom action: frobnicate";
    const auto lines = thinking(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Workflow failed: " + error);
    EXPECT_EQ(events.back().payload["success"], false);
    EXPECT_TRUE(events.back().payload["result"].is_null());
    EXPECT_EQ(events.back().payload["error"], error);
    for (const auto& e : events) {
        // Some events carry no node_id, so they are read with an empty default. The third node
        // must not show up in any event.
        EXPECT_NE(e.payload.value("node_id", ""), "third");
        if (e.name == "workflow:node_complete") {
            // Only the first node completes. Neither the failing node nor the root that contains
            // it reports completion.
            EXPECT_EQ(e.payload["node_id"], "first");
        }
    }
    EXPECT_TRUE(eventually([&] { return executions_->active() == 0; }));
    // A failed run is still recorded with its cost, marked as unsuccessful.
    const auto records = cost_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["success"], false);
    EXPECT_EQ(records[0]["execution_id"], id);
}

TEST_F(WorkflowRun, PromptAnswerReachesTheRun) {
    const auto id = start("asking", {{"who", "Bob"}});
    const auto until_prompt = events_until("workflow:prompt");
    ASSERT_EQ(until_prompt.back().name, "workflow:prompt");
    // The placeholder in the prompt is filled in before sending, so {{who}} arrives as Bob. The
    // unset prompt type is sent as null and not left out.
    EXPECT_EQ(until_prompt.back().payload.dump(),
              json({{"execution_id", id}, {"message", "Name for Bob?"}, {"options", {"a", "b"}}, {"prompt_type", nullptr}})
                  .dump());
    // At 250 characters the answer is longer than the thinking line shows: that line has the first
    // 100 and three dots, while the variable keeps all 250 for the echo.
    const std::string long_answer(250, 'x');
    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", id}, {"response", long_answer}})), "");
    const auto events = events_until_complete();
    const auto lines = thinking(events);
    ASSERT_FALSE(lines.empty());
    // The events up to the prompt have been read already, so the first thinking line in this batch
    // is the one about the answer.
    EXPECT_EQ(lines.front(), "User responded: " + std::string(100, 'x') + "...");
    bool echoed = false;
    for (const auto& e : events) {
        // The flag takes the outcome of the last message event; this workflow has just one message
        // node.
        if (e.name == "workflow:message") echoed = e.payload["message"] == "Got " + long_answer;
    }
    EXPECT_TRUE(echoed);
    EXPECT_EQ(events.back().payload["success"], true);
}

TEST_F(WorkflowRun, AnswerQueuedBeforeThePromptIsTakenAndASecondOneIsRefused) {
    const auto id = start("asking", {{"who", "Bob"}});
    // The answer may arrive before the run asks. It then waits in the channel's single slot, and
    // the prompt takes it from there.
    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", id}, {"response", "early"}})), "");
    const auto second = error_of(call("respond_to_prompt", {{"executionId", id}, {"response", "late"}}));
    // The run may have taken the first answer already; then the second is queued instead, or the
    // run has even finished and is gone.
    if (!second.empty() && second != "No active execution with id: " + id) {
        EXPECT_EQ(second, "Failed to send response: no available capacity");
    }
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true);
    // An unknown id is refused by name, with the same text that a finished run gives.
    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", "nope"}, {"response", "x"}})),
              "No active execution with id: nope");
}

TEST_F(WorkflowRun, StartChecksComeInOrderAndLeaveNothingBehind) {
    struct Case {
        std::string workflow_id;
        json variables;
        bool exact_running;
        std::string error;
    };
    // Each case passes the checks before the one it fails: lookup by exact id ("Greeting" does not
    // match "greeting"), then the node tree, then required variables, then the Exact window. The
    // third case has two faults and reports the missing variable, which proves that order. An
    // empty name counts as given, so the fourth case gets as far as the window check.
    const std::vector<Case> cases = {
        {"Greeting", json::object(), true, "System workflow not found: Greeting"},
        {"no-tree", json::object(), true, "Workflow 'no-tree' has no node tree"},
        {"needs-name", json::object(), false, "Missing required variable: name"},
        {"needs-name", {{"name", ""}}, false, "Exact PMS is not running"},
        {"greeting", json::object(), false, "Exact PMS is not running"},
    };
    for (const auto& c : cases) {
        // The window is not opened again, so cases that need Exact running must stand before the
        // first one that does not.
        if (!c.exact_running) sim_->destroy_window(exact_.window);
        auto reply = call("start_workflow", {{"workflowId", c.workflow_id}, {"variables", c.variables}});
        EXPECT_EQ(error_of(reply), c.error) << c.workflow_id;
    }
    // A refused start must fail before it registers a run, opens the overlay or sends an event.
    EXPECT_EQ(executions_->active(), 0u);
    EXPECT_FALSE(overlay_open());
    EXPECT_TRUE(no_more_events());
}

}  // namespace
}  // namespace kelo::workflow::testing
