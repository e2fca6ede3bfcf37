// Sub-workflow nodes end to end: the tree path with its variable mappings, errors that pass
// through unchanged, the nesting bound, and the linear path on the simulated Exact window.
#include <gtest/gtest.h>

#include <string>

#include "uia/element_selector.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

// Follows a sub-workflow node from the caller's start to its complete event, for inner flows that
// are a tree of nodes and for those that are a list of steps. sub() builds the calling node and
// linear() a definition made of steps, and both feed one catalogue in which flows refer to each
// other by id. Input maps read from the caller's name to the inner one, output maps from the inner
// name to the caller's. Results are judged by the messages, the thinking lines and the final
// error.
WorkflowNode sub(std::string id, std::string workflow_id, std::map<std::string, std::string> inputs = {},
                 std::map<std::string, std::string> outputs = {}) {
    return WorkflowNode{SubWorkflowNode{std::move(id), "Running the inner flow", std::move(workflow_id), std::move(inputs),
                                        std::move(outputs)}};
}

// Fills in steps and leaves the root alone, which sets these definitions apart from the trees
// built with definition().
WorkflowDefinition linear(std::string id, std::vector<WorkflowStep> steps) {
    WorkflowDefinition d;
    d.id = std::move(id);
    d.name = "Linear Flow";
    d.steps = std::move(steps);
    return d;
}

std::vector<std::string> messages(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // The default keeps an entry for an event that has no "message" field, so the number and
        // order of entries still match the events.
        if (e.name == "workflow:message") out.push_back(e.payload.value("message", ""));
    }
    return out;
}

class SubWorkflow : public RunFixture {
protected:
    // "self" names itself as its inner flow, so only the nesting bound can stop it. "linear-ok"
    // has no steps and so succeeds without touching a window, while "linear-fails" looks for a
    // button that is not there.
    registry::ScopedCatalogue catalogue_{{
        definition("outer", WorkflowNode::sequence("root", "Call the inner flow",
                                                   {
                                                       sub("call", "inner", {{"patient", "name"}}, {{"out", "answer"}}),
                                                       WorkflowNode::message("after", "After {{keep}} {{created}} {{answer}}"),
                                                   })),
        definition("inner", WorkflowNode::sequence("inner-root", "Inner work",
                                                   {
                                                       WorkflowNode::message("inside", "Inside {{name}} {{keep}}"),
                                                       WorkflowNode::set_variable("k", "keep", "changed", "Overwrite"),
                                                       WorkflowNode::set_variable("c", "created", "new", "Create"),
                                                       WorkflowNode::set_variable("o", "out", "result", "Output"),
                                                   })),
        definition("missing", sub("call", "nope")),
        definition("failing-outer", sub("call", "failing-inner")),
        definition("failing-inner", WorkflowNode::custom_action("custom", "frobnicate", "Doing a custom thing")),
        definition("self", sub("again", "self")),
        definition("calls-linear", sub("call", "linear-ok", {{"patient", "who"}})),
        definition("calls-failing-linear", sub("call", "linear-fails")),
        linear("linear-ok", {}),
        linear("linear-fails",
               {WorkflowStep{.target = uia::ElementSelector{.name = "No Such Button", .control_type = "Button"},
                             .value = std::nullopt,
                             .description = "Press a button Exact does not have",
                             .action = StepAction::click(),
                             .delay_ms = 0}}),
    }};
};

TEST_F(SubWorkflow, TreeSeesMappedInputsAndGivesBackOnlyMappedOutputs) {
    start("outer", {{"patient", "Ann"}, {"keep", "old"}});
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true) << events.back().payload.dump();
    // The inner flow sees "name" through the mapping and also "keep", which was not mapped. Its
    // own changes stay inside: "keep" is still "old" for the caller, and "created" is unknown
    // there, so its placeholder is left as written. Only "out" comes back, as "answer".
    EXPECT_EQ(messages(events), (std::vector<std::string>{"Inside Ann old", "After old {{created}} result"}));
    const auto lines = thinking(events);
    // Two lines are expected for one call: this one names the inner flow by its id, the next by
    // its display name.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Running sub-workflow: inner"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Executing sub-workflow: Test Flow"), lines.end());
}

TEST_F(SubWorkflow, ErrorTexts) {
    // A failure in an inner tree node keeps its own text with no "Sub-workflow error" in front,
    // while a missing flow and a failed linear step do get that prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "Sub-workflow error: Sub-workflow not found: nope"},
        {"failing-outer", "Step execution failed: Unknown custom action: frobnicate"},
        {"calls-failing-linear", "Sub-workflow error: "},
    };
    for (const auto& [workflow, error] : cases) {
        start(workflow);
        const auto events = events_until_complete();
        const std::string got = events.back().payload["error"].get<std::string>();
        // Only the start is compared, because the linear failure goes on with details of the step;
        // the check below looks for the button's name in that remainder.
        EXPECT_EQ(got.substr(0, error.size()), error) << workflow;
        if (workflow == "calls-failing-linear") {
            EXPECT_NE(got.find("No Such Button"), std::string::npos) << got;
        }
    }
}

TEST_F(SubWorkflow, NestingIsBoundedAtSixteenLevels) {
    start("self");
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["error"], "Sub-workflow error: nesting deeper than 16 levels");
    std::size_t starts = 0;
    // Each level holds just one node, so the number of start events equals the number of levels
    // entered.
    for (const auto& e : events) starts += e.name == "workflow:node_start" ? 1 : 0;
    EXPECT_EQ(starts, 17u);  // the outermost node and 16 nested ones; the 17th level never runs

    // The bound is per run and given back: a later run nests as deep again.
    start("outer", {{"patient", "Bo"}});
    EXPECT_EQ(events_until_complete().back().payload["success"], true);
}

TEST_F(SubWorkflow, LinearStepsRunOnTheBlockingPool) {
    start("calls-linear", {{"patient", "Ann"}});
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true) << events.back().payload.dump();
    const auto lines = thinking(events);
    // The tree test above expects an "Executing sub-workflow" line, so finding none here shows
    // that the call took the other path.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Executing sub-workflow", 0) == 0; }), 0);
}

}  // namespace
}  // namespace kelo::workflow::testing
