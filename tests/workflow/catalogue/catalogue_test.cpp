// The built-in list, the catalogue seam, summaries and the two listing commands.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/workflow.hpp"
#include "framework/fixture.hpp"
#include "workflow/workflow_registry.hpp"
#include "support/json.hpp"
#include "uia/element_selector.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/perio/definition.hpp"
#include "workflow/summary.hpp"

namespace kelo::workflow {
namespace {

using commands::workflow::WorkflowState;
using nlohmann::json;

// Depth-first: depth, the node id an event reports, the description, and what the node does.
struct Row {
    // The root is 0, and a node's children or branches are one more than the node itself.
    int depth;
    // Action nodes carry no id that flatten reads, so theirs is worked out from the step's
    // description by action_node_id.
    std::string id;
    std::string description;
    std::string detail;
    // Lets gtest compare two vectors of rows whole, so a missing, extra or reordered node fails as
    // well as a changed one.
    bool operator==(const Row&) const = default;
};

// Appends the node's own row before it recurses, so rows come out in the order the tree is
// written. Both branches of a condition get the same depth and nothing in the row says which is
// which: under perio-has-meas at depth 1, perio-do-entry and perio-no-measurements are both at 2,
// and the "then" branch comes first.
void flatten(const WorkflowNode& node, int depth, std::vector<Row>& out) {
    if (const auto* s = node.get<SequenceNode>()) {
        out.push_back({depth, s->id, s->description, "sequence"});
        for (const auto& child : s->children) flatten(child, depth + 1, out);
    } else if (const auto* c = node.get<ConditionNode>()) {
        out.push_back({depth, c->id, c->description,
                       std::string(c->condition.name()) + " " + c->condition.variable + "=" + c->condition.value});
        flatten(*c->then_branch, depth + 1, out);
        // The else branch is an optional around a pointer, hence the two dereferences; a condition
        // without one adds no rows here.
        if (c->else_branch) flatten(**c->else_branch, depth + 1, out);
    } else if (const auto* a = node.get<CustomActionNode>()) {
        out.push_back({depth, a->id, a->description, "custom " + a->action});
    } else if (const auto* m = node.get<MessageNode>()) {
        out.push_back({depth, m->id, m->description, "message " + m->message});
    } else if (const auto* v = node.get<SetVariableNode>()) {
        out.push_back({depth, v->id, v->description, "set " + v->variable + "=" + v->value});
    } else if (const auto* step = node.get<ActionNode>()) {
        // Of the selector just the name and control type are printed, with "-" for an absent one.
        // Its other fields have to be checked on the selector itself, as the end of the next test
        // does.
        const auto& t = step->step.target;
        out.push_back({depth, action_node_id(step->step.description), step->step.description,
                       step->step.action.display() + " " + t.name.value_or("-") + "/" + t.control_type.value_or("-") +
                           " delay " + std::to_string(step->step.delay_ms)});
    } else {
        // A kind not listed above still leaves a row, so it shows up as a mismatch in the
        // comparison instead of vanishing from it.
        out.push_back({depth, "?", "?", "unexpected kind"});
    }
}

TEST(PerioDefinition, IsTheBuiltInTreeAsData) {
    const WorkflowDefinition d = perio::build_perio_charting_workflow();
    EXPECT_EQ(d.id, "system-perio-charting");
    EXPECT_EQ(d.name, "Perio Charting");
    EXPECT_EQ(d.description, "Periodontal charting \u2014 type measurements and auto-fill into EXACT");
    // Counted in bytes: the text has 65 characters, and the dash takes three bytes in UTF-8, which
    // makes 67.
    EXPECT_EQ(d.description.size(), 67u);
    EXPECT_EQ(d.trigger_patterns,
              (std::vector<std::string>{"perio charting", "perio chart", "pocket charting", "periodontal charting", "perio"}));
    // The workflow is described by its root tree alone, which is why its summary reports a
    // step_count of 0 although the tree has many nodes.
    EXPECT_TRUE(d.steps.empty());
    EXPECT_TRUE(d.variables.empty());
    EXPECT_EQ(d.success_count, 0u);
    EXPECT_EQ(d.failure_count, 0u);
    EXPECT_TRUE(d.requires_note_template);
    EXPECT_EQ(d.created, d.updated);

    // Stops the test here if there is no tree, because the lines below dereference root.
    ASSERT_TRUE(d.root);
    std::vector<Row> rows;
    flatten(*d.root, 0, rows);
    const std::vector<Row> expected = {
        {0, "perio-root", "Perio charting workflow", "sequence"},
        {1, "perio-format", "Formatting measurements for review", "custom format_perio_data"},
        {1, "perio-has-meas", "Checking if any measurements were extracted", "Equals perio_has_measurements=yes"},
        {2, "perio-do-entry", "Entering perio data", "sequence"},
        {3, "perio-prepare", "Opening Add Perio Chart", "custom prepare_perio_screen"},
        {3, "perio-summary-msg", "Message user: {{formatted_chart}}", "message {{formatted_chart}}"},
        {3, "step_reviewing_generated_summary...", "Reviewing generated summary...", "Wait (500ms) -/- delay 0"},
        {3, "perio-enter-data", "Entering perio measurements into dialog", "custom enter_perio_data"},
        {3, "step_clicking_ok_to_save_perio_chart", "Clicking OK to save perio chart", "Click OK/button delay 200"},
        {3, "perio-result", "Setting success message", "custom confirm_perio_saved"},
        {2, "perio-no-measurements", "No perio measurements in transcript", "sequence"},
        {3, "perio-no-meas-msg", "Message user: {{formatted_chart}}", "message {{formatted_chart}}"},
        {3, "perio-no-meas-result", "Setting no-measurements result",
         "set _result=No perio measurements detected in this appointment."},
    };
    EXPECT_EQ(rows, expected);

    // The Wait step names no element at all; the OK click names only its name and type.
    const auto& entry = *d.root->get<SequenceNode>()->children[1].get<ConditionNode>()->then_branch->get<SequenceNode>();
    // children[1] of the root is the condition; within its "then" sequence, index 2 is the Wait
    // and index 4 the OK click. A step put in before them moves these indexes. Comparing whole
    // selectors also catches a field that flatten leaves out.
    EXPECT_EQ(entry.children[2].get<ActionNode>()->step.target, uia::ElementSelector{});
    EXPECT_EQ(entry.children[4].get<ActionNode>()->step.target,
              (uia::ElementSelector{.name = "OK", .control_type = "button"}));
}

// Two threads wait on one signal so that their calls fall as close together as possible; equal
// addresses then show that both were given the same list.
TEST(BuiltinWorkflows, HoldsThePerioWorkflowOnlyAndIsBuiltOnce) {
    std::promise<void> go;
    // A shared_future can be copied into both lambdas, so one set_value releases both threads.
    std::shared_future<void> start = go.get_future().share();
    // Without std::launch::async the library may put the call off until get(), and the two would
    // run one after the other on this thread.
    auto first = std::async(std::launch::async, [start] { start.wait(); return &registry::builtin_workflows(); });
    auto second = std::async(std::launch::async, [start] { start.wait(); return &registry::builtin_workflows(); });
    // Has to come before the first get(): both tasks are blocked until the signal is given.
    go.set_value();
    const registry::WorkflowList* a = first.get();
    EXPECT_EQ(a, second.get());
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(a->front().id, "system-perio-charting");
    // Built once: later users see the same definition, stamped at the same moment.
    EXPECT_EQ(registry::builtin_workflows().front().created, a->front().created);
}

TEST(Catalogue, LooksUpByExactIdAndReturnsCopies) {
    auto found = registry::find_workflow("system-perio-charting");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Perio Charting");
    // Changes the caller's copy; the second look-up still finds a root, so the catalogue's own
    // definition was not touched.
    found->root.reset();
    EXPECT_TRUE(registry::find_workflow("system-perio-charting")->root.has_value());

    // Different case, a trailing space, the empty string and a trigger phrase: none of them counts
    // as the id.
    for (const char* id : {"System-Perio-Charting", "system-perio-charting ", "", "perio"}) {
        EXPECT_FALSE(registry::find_workflow(id)) << id;
    }
}

// Makes a small definition with known counts: two steps, one required variable without a default,
// and a tree whose root has a single child.
WorkflowDefinition synthetic(std::string id, std::vector<std::string> patterns) {
    WorkflowDefinition d;
    d.id = id;
    d.name = "Test " + id;
    d.description = "A test workflow";
    d.trigger_patterns = std::move(patterns);
    d.root = WorkflowNode::sequence("root", "Root", {WorkflowNode::message("hello", "Hello")});
    d.variables.push_back({"name", "Who to greet", true, std::nullopt});
    // Two blank steps beside a one-message tree let the summary test tell what is counted:
    // step_count is 2, the size of this list, and not a number of tree nodes.
    d.steps.push_back(WorkflowStep{});
    d.steps.push_back(WorkflowStep{});
    return d;
}

// The scopes nest like a stack. While one is alive its list stands in for the previous one
// entirely, with no falling back to it for an id that is missing.
TEST(Catalogue, AScopedListReplacesTheBuiltInOneAndIsPutBack) {
    {
        registry::ScopedCatalogue outer({synthetic("test-a", {"alpha"})});
        EXPECT_TRUE(registry::find_workflow("test-a"));
        EXPECT_FALSE(registry::find_workflow("system-perio-charting"));
        {
            registry::ScopedCatalogue inner({synthetic("test-b", {"beta"})});
            EXPECT_FALSE(registry::find_workflow("test-a"));
            EXPECT_TRUE(registry::find_workflow("test-b"));
        }
        // The end of the inner scope brings back the outer list, not the built-in one; going
        // straight back to the built-in list would fail here.
        EXPECT_TRUE(registry::find_workflow("test-a"));
    }
    EXPECT_TRUE(registry::find_workflow("system-perio-charting"));
    EXPECT_FALSE(registry::find_workflow("test-a"));
}

TEST(Summary, WritesItsNineKeysInOrder) {
    const WorkflowSummary s = WorkflowSummary::from_definition(perio::build_perio_charting_workflow());
    // Compared as text because the order of the keys is part of what is checked, which comparing
    // parsed objects could miss.
    EXPECT_EQ(support::dump_compact(s.to_json()),
              "{\"id\":\"system-perio-charting\",\"name\":\"Perio Charting\",\"description\":\"Periodontal charting "
              "\u2014 type measurements and auto-fill into EXACT\",\"trigger_patterns\":[\"perio charting\",\"perio "
              "chart\",\"pocket charting\",\"periodontal charting\",\"perio\"],\"step_count\":0,\"variable_count\":0,"
              "\"success_count\":0,\"failure_count\":0,\"requires_note_template\":true}");

    const WorkflowSummary t = WorkflowSummary::from_definition(synthetic("test-a", {}));
    EXPECT_EQ(t.step_count, 2u);
    EXPECT_EQ(t.variable_count, 1u);
    // An empty list of phrases is written as [], not as null or a missing key.
    EXPECT_EQ(t.to_json()["trigger_patterns"], nlohmann::ordered_json::array());
}

// A variable without a default gets an explicit null, and an empty description is still written as
// "".
TEST(WorkflowVariableJson, AlwaysWritesTheDefaultValueKey) {
    EXPECT_EQ(support::dump_compact(WorkflowVariable{"name", "Who", true, std::nullopt}.to_json()),
              R"({"name":"name","description":"Who","required":true,"default_value":null})");
    EXPECT_EQ(support::dump_compact(WorkflowVariable{"n", "", false, "Ann"}.to_json()),
              R"({"name":"n","description":"","required":false,"default_value":"Ann"})");
}

// The two commands as the web interface calls them.
class ListingCommands : public ::testing::Test {
protected:
    // A null state is left out of the builder, which gives an app that lacks it. The result goes
    // into app_ and not into a return value, since ASSERT_TRUE can be used only in a function
    // returning void.
    void start_app(std::shared_ptr<WorkflowState> state) {
        framework::Builder builder;
        if (state) builder.manage(state);
        auto app = builder.build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
    }

    // Runs a command through the registry and turns its callback reply into a returned value.
    // start_app must come first, as app_ is dereferenced here.
    framework::ReplyValue call(const std::string& cmd) {
        // Shared with the reply callback, so the promise outlives this function if the reply comes
        // after the wait has been given up.
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto reply = promise->get_future();
        framework::Invocation invocation{cmd, framework::InvokeBody(json::object()),
                                         framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        EXPECT_TRUE(testing::workflow_registry().invoke(*app_, std::move(invocation), rt_));
        if (reply.wait_for(framework::testing::kPatience) != std::future_status::ready) return {false, "timeout"};
        return reply.get();
    }

    framework::testing::TempSocket socket_;
    runtime::Runtime rt_;
    // Empty until start_app, because the tests differ in the state their app manages.
    std::optional<framework::App> app_;
};

TEST_F(ListingCommands, ListTheBuiltInWorkflowAndItsFivePhrases) {
    start_app(WorkflowState::create());
    const auto workflows = call("get_system_workflows");
    ASSERT_TRUE(workflows.ok) << workflows.value.dump();
    ASSERT_EQ(workflows.value.size(), 1u);
    // A separately built definition can be compared because the summary leaves out the created and
    // updated times.
    EXPECT_EQ(workflows.value[0], WorkflowSummary::from_definition(perio::build_perio_charting_workflow()).to_json());

    const auto patterns = call("get_trigger_patterns");
    ASSERT_TRUE(patterns.ok) << patterns.value.dump();
    EXPECT_EQ(patterns.value.dump(),
              R"(["perio charting","perio chart","pocket charting","periodontal charting","perio"])");
}

TEST_F(ListingCommands, ReadTheCatalogueAndTheStateTheyEachUse) {
    // The state keeps what it was built from; the workflow list is made afresh on every call.
    std::shared_ptr<WorkflowState> state;
    {
        registry::ScopedCatalogue catalogue({synthetic("test-a", {"alpha", "shared"}), synthetic("test-b", {"shared", "beta"})});
        state = WorkflowState::create();
        // Counts workflows, not phrases: the two definitions hold four phrases between them.
        EXPECT_EQ(state->size(), 2u);
    }
    // The scope the state was made in has ended by now, so the phrases below can come only from
    // what the state kept.
    start_app(state);
    registry::ScopedCatalogue other({synthetic("test-c", {"gamma"})});
    const auto patterns = call("get_trigger_patterns");
    ASSERT_TRUE(patterns.ok);
    // Phrases follow the order of the workflows and then the order within each one; "shared"
    // belongs to both and is listed twice.
    EXPECT_EQ(patterns.value.dump(), R"(["alpha","shared","shared","beta"])");
    const auto workflows = call("get_system_workflows");
    ASSERT_TRUE(workflows.ok);
    ASSERT_EQ(workflows.value.size(), 1u);
    EXPECT_EQ(workflows.value[0]["id"], "test-c");
    EXPECT_EQ(workflows.value[0]["step_count"], 2);
}

TEST_F(ListingCommands, TriggerPatternsWithoutTheStateSayWhatIsMissing) {
    start_app(nullptr);
    const auto patterns = call("get_trigger_patterns");
    EXPECT_FALSE(patterns.ok);
    // The text matters as well as the failure, since a call that timed out would also come back as
    // not ok.
    EXPECT_EQ(patterns.value, "state not managed for field `state` on command `get_trigger_patterns`");
}

}  // namespace
}  // namespace kelo::workflow
