// The engine's control-flow nodes and conditions, run against a context on a real app.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "sim/desktop/scoped_desktop.hpp"
#include "workflow/context_fixture.hpp"
#include "workflow/engine/condition.hpp"
#include "workflow/engine/engine.hpp"
#include "workflow/engine/sub_workflow.hpp"

namespace kelo::workflow::engine {
namespace {

using nlohmann::json;

// Exercises conditions as plain functions over a variable map, then single nodes through
// execute_node, and last the step that picks which window to front. For the node tests, run()
// drives a node's coroutine to its end, and the outcome is read from the returned result and from
// the variables and counters left in the context. Where events matter, lines() emits a marker and
// collects what was queued ahead of it. Several nodes run in one test share a context, so
// variables and the completed count carry over from one run to the next.
TEST(Conditions, CountVariableByKind) {
    // The explicit length 7 keeps the NUL and the "x" behind it in nul_list; without it the string
    // would end at "[1,2]" and count as a list of two.
    const VariableMap vars = {{"list", json::array({1, 2, 3})}, {"obj", json::object({{"a", 1}})},
                              {"text_list", "[1,2,3]"},         {"text_obj", "{\"a\":1}"},
                              {"word", "hello"},                {"empty", ""},
                              {"null", nullptr},                {"nul_list", std::string("[1,2]\0x", 7)}};
    // Text that parses as a JSON list or object counts its members, so "[1,2,3]" gives 3. Other
    // non-empty text counts as 1, which is also what nul_list gives, since the bytes after its
    // bracket stop the whole from being JSON. Empty text, null and an absent name all give 0 and
    // not an error.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"list", 3}, {"obj", 1}, {"text_list", 3}, {"text_obj", 1}, {"word", 1}, {"empty", 0}, {"null", 0}, {"absent", 0},
        {"nul_list", 1}};
    for (const auto& [name, expected] : cases) {
        auto counted = count_variable(vars, name);
        ASSERT_TRUE(counted) << name;
        EXPECT_EQ(*counted, expected) << name;
    }
    // A boolean has no count, so the caller gets an error naming the variable and its value, not a
    // 0 or 1 that could be mistaken for a real count.
    auto flag = count_variable({{"flag", true}}, "flag");
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().display(), "Condition evaluation failed: Cannot count variable 'flag': true");
}

TEST(Conditions, EvaluateAndDescribe) {
    const VariableMap vars = {{"zero", 0}, {"three", 3}, {"ab", json::array({"a", "b"})}, {"yes", "yes"}};
    struct Case {
        ConditionKind condition;
        bool result;
        std::string line;
    };
    // The number 0 is a value and so not empty, while a missing variable is empty and contains
    // nothing. equals matches the number 3 against the text "3". The greater-than test is strict:
    // two items are not greater than 2.
    const std::vector<Case> cases = {
        {ConditionKind::is_empty("zero"), false, "'zero' is not empty -- taking else branch"},
        {ConditionKind::not_empty("zero"), true, "'zero' is not empty -- taking then branch"},
        {ConditionKind::is_empty("missing"), true, "'missing' is empty -- taking then branch"},
        {ConditionKind::not_empty("missing"), false, "'missing' is empty -- taking else branch"},
        {ConditionKind::equals("three", "3"), true, "'three' equals '3' -- taking then branch"},
        {ConditionKind::equals("yes", "no"), false, "'yes' does not equal 'no' -- taking else branch"},
        {ConditionKind::contains("ab", "a"), true, "'ab' contains 'a' -- taking then branch"},
        {ConditionKind::contains("missing", "a"), false, "'missing' does not contain 'a' -- taking else branch"},
        {ConditionKind::count_equals("ab", 2), true, "Count of 'ab' equals 2 -- taking then branch"},
        {ConditionKind::count_greater_than("ab", 2), false, "Count of 'ab' is not greater than 2 -- taking else branch"},
    };
    for (const auto& c : cases) {
        auto result = evaluate_condition(c.condition, vars);
        ASSERT_TRUE(result) << c.line;
        EXPECT_EQ(*result, c.result) << c.line;
        // The description is built from the result as well as the condition. is_empty and
        // not_empty on "zero" both say "is not empty", but one takes the else branch and the other
        // the then branch.
        EXPECT_EQ(describe_condition(c.condition, *result), c.line);
    }
}

class EngineNodes : public testing::ContextFixture {
protected:
    // Blocks the calling thread until the node finishes. The task holds node and ctx by reference,
    // which is sound only because get() waits before either can go out of scope. Each call has its
    // own strand, and an exception thrown by the coroutine comes out of get().
    NodeResult run(const WorkflowNode& node, WorkflowContext& ctx) {
        auto task = [&]() -> runtime::Task<NodeResult> { co_return co_await execute_node(node, ctx); };
        return boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task), boost::asio::use_future)
            .get();
    }
    // The (event, payload) lines up to the marker.
    std::vector<std::string> lines() {
        // Emitted after the run has ended, so the marker queues behind the events the node sent
        // before finishing.
        EXPECT_TRUE(app_->emit("marker", nullptr));
        std::vector<std::string> out;
        for (auto line = next_line(); line.find("\"marker\"") == std::string::npos && line != "<none>"; line = next_line()) {
            out.push_back(line);
        }
        return out;
    }
    runtime::Runtime rt_;
};

TEST_F(EngineNodes, CancelledBeforeTheRootSendsNothing) {
    auto ctx = make_context();
    // The flag is set before the node starts, so the check has to come ahead of the first
    // node_start event for the list of lines to be empty.
    ctx.cancelled->store(true);
    auto result = run(WorkflowNode::message("m", "hi"), ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WorkflowError::cancelled());
    EXPECT_TRUE(lines().empty());
}

TEST_F(EngineNodes, FalseConditionWithoutElseSendsItsFourEvents) {
    auto ctx = make_context();
    // "no" differs from "yes", so the condition is false, and with no else node there is nothing
    // to run. That is a success, and the thinking line still speaks of the else branch.
    ctx.set_variable("perio_has_measurements", json("no"));
    const auto node = WorkflowNode::condition("check", "Checking measurements",
                                              ConditionKind::equals("perio_has_measurements", "yes"),
                                              WorkflowNode::message("then", "never"), std::nullopt);
    ASSERT_TRUE(run(node, ctx));
    const auto id = ctx.execution_id;
    // The lines are compared as raw text, so the order of the keys matters as much as their
    // values. completed_nodes goes from 0 to 1 because the condition node itself is counted and
    // the skipped "then" node is not.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"event":"workflow:node_start","payload":{"execution_id":")" + id +
                               R"(","node_id":"check","description":"Checking measurements","completed_nodes":0,"total_nodes":3}})",
                           R"({"event":"workflow:thinking","payload":{"execution_id":")" + id + R"(","text":"Checking measurements"}})",
                           R"({"event":"workflow:thinking","payload":{"execution_id":")" + id +
                               R"(","text":"'perio_has_measurements' does not equal 'yes' -- taking else branch"}})",
                           R"({"event":"workflow:node_complete","payload":{"execution_id":")" + id +
                               R"(","node_id":"check","description":"Checking measurements","completed_nodes":1,"total_nodes":3}})",
                       }));
}

TEST_F(EngineNodes, LoopsSetTheirVariablesAndKeepTheLastValues) {
    auto ctx = make_context();
    // Both values are text, so the loops below must read a number out of "3" and a list out of
    // "[11,12]".
    ctx.set_variables({{"count", "3"}, {"teeth", "[11,12]"}});
    const auto body = WorkflowNode::set_variable("body", "seen", "x", "Body");
    const WorkflowNode range = LoopNode{.id = "range", .description = "Range", .kind = LoopKind::range("count"),
                                        .item_variable = "i", .index_variable = std::nullopt, .body = body};
    ASSERT_TRUE(run(range, ctx));
    // The range runs over 0, 1 and 2, and the item variable stays set after the loop with its last
    // value.
    EXPECT_EQ(*ctx.get_variable("i"), json(2));
    EXPECT_EQ(ctx.completed_nodes, 4u);  // three bodies and the loop

    const WorkflowNode items = LoopNode{.id = "items", .description = "Items", .kind = LoopKind::of_items({"a", "b"}),
                                        .item_variable = "item", .index_variable = std::string("n"), .body = body};
    ASSERT_TRUE(run(items, ctx));
    EXPECT_EQ(*ctx.get_variable("item"), json("b"));
    // The index counts from zero, so the second of two items leaves 1.
    EXPECT_EQ(*ctx.get_variable("n"), json(1));

    const WorkflowNode list = LoopNode{.id = "list", .description = "List", .kind = LoopKind::list_variable("teeth"),
                                       .item_variable = "tooth", .index_variable = std::nullopt, .body = body};
    ASSERT_TRUE(run(list, ctx));
    // The elements keep their JSON type: the last tooth is the number 12, not the text "12".
    EXPECT_EQ(*ctx.get_variable("tooth"), json(12));

    const WorkflowNode missing = LoopNode{.id = "missing", .description = "Missing", .kind = LoopKind::list_variable("gone"),
                                          .item_variable = "x", .index_variable = std::nullopt, .body = body};
    // A list variable that does not exist is an error, unlike an empty range, which succeeds
    // below.
    auto failed = run(missing, ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Loop error: Variable 'gone' not found");

    ctx.set_variable("zero", json(0));
    const WorkflowNode none = LoopNode{.id = "none", .description = "None", .kind = LoopKind::range("zero"),
                                       .item_variable = "x", .index_variable = std::nullopt, .body = body};
    ASSERT_TRUE(run(none, ctx));
    // With no rounds to run, the item variable is not even created. The failed loop above uses the
    // same name "x", so this also shows that it set nothing before failing.
    EXPECT_FALSE(ctx.get_variable("x"));
}

TEST_F(EngineNodes, SetVariableStoresItsValueUnrendered) {
    auto ctx = make_context();
    ASSERT_TRUE(run(WorkflowNode::set_variable("s", "v", "{{name}}", "Set"), ctx));
    EXPECT_EQ(*ctx.get_variable("v"), json("{{name}}"));
}

TEST_F(EngineNodes, ClosedPromptChannelCancelsThePrompt) {
    auto ctx = make_context();
    sender_.reset();  // every sender gone
    const WorkflowNode prompt = PromptNode{.id = "p", .description = "Ask", .message = "?", .variable = "a",
                                           .options = std::nullopt, .prompt_type = std::nullopt};
    // With no sender left an answer can never come, so the node must return an error here; if it
    // kept waiting, run() would block for good.
    auto result = run(prompt, ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Prompt cancelled");
}

// The engine looks sub-workflows up in the application's table alone: without one even a
// built-in workflow is not found, and with one it runs what the table gives.
TEST_F(EngineNodes, SubWorkflowsComeFromTheApplicationsTable) {
    auto ctx = make_context();
    // The last map copies the inner flow's "seen" to the caller's "seen"; the empty one before it
    // passes no inputs.
    const auto call = [](std::string workflow_id) {
        return WorkflowNode{SubWorkflowNode{"call", "Run a flow", std::move(workflow_id), {}, {{"seen", "seen"}}}};
    };
    auto untabled = run(call("system-perio-charting"), ctx);
    ASSERT_FALSE(untabled);
    EXPECT_EQ(untabled.error().display(), "Sub-workflow error: Sub-workflow not found: system-perio-charting");

    // The table is a function from id to definition, and nullopt is its way of saying that the id
    // is unknown.
    auto table = std::make_shared<SubWorkflowTable>([](std::string_view id) -> std::optional<WorkflowDefinition> {
        if (id != "inner") return std::nullopt;
        WorkflowDefinition inner;
        inner.id = "inner";
        inner.name = "Inner";
        inner.root = WorkflowNode::set_variable("mark", "seen", "yes", "Mark");
        return inner;
    });
    // This has to come after the first run, which needs an application without a table.
    ASSERT_TRUE(app_->manage(std::move(table)));
    auto ran = run(call("inner"), ctx);
    ASSERT_TRUE(ran) << ran.error().display();
    // The inner flow set "seen", and the output mapping carried it back into the caller's context.
    EXPECT_EQ(ctx.get_string("seen"), "yes");
    auto unknown = run(call("system-perio-charting"), ctx);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Sub-workflow error: Sub-workflow not found: system-perio-charting");
}

// The focus step on the simulated desktop: a visible popup is restored and fronted, else the
// main window is maximized; a hidden popup falls back to the main window.
TEST(FocusStep, TargetsThePopupOrTheMainWindow) {
    sim::desktop::ScopedDesktop sim;
    const auto main = sim->add_window({.title = "EXACT", .rect = {0, 0, 800, 600}});
    // A second window gives the foreground somewhere else to be, so that a later focus call has to
    // move it.
    const auto other = sim->add_window({.title = "Other"});
    focus_target_window(main);
    EXPECT_EQ(sim->get_foreground_window(), main);
    EXPECT_TRUE(sim->is_zoomed(main));

    const auto dialog = sim->add_window({.title = "Add Perio Chart", .owner = main});
    sim->activate(other);
    focus_target_window(main);
    EXPECT_EQ(sim->get_foreground_window(), dialog);

    // Hiding the dialog and then naming it as the last active popup sets up the awkward case: the
    // popup lookup still gives a window, but one that cannot be seen. Fronting it would leave the
    // user with nothing, so the main window must win.
    sim->show_window(dialog, platform::ShowCommand::hide);
    sim->override_last_active_popup(main, dialog);
    sim->activate(other);
    focus_target_window(main);
    EXPECT_EQ(sim->get_foreground_window(), main);
}

}  // namespace
}  // namespace kelo::workflow::engine
