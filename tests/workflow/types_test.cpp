/*
 * Pins down the value types that make up a workflow tree: how nodes are counted, how action ids
 * and display texts are built, what the factory functions fill in, and that copies are
 * independent. Small helpers build leaves, sequences and loops for the counting cases. The
 * built-in perio workflow serves as the realistic tree for counting and for deep copies. Many
 * expected values are literal strings, so a change of wording in the types has to be matched here.
 */
#include "workflow/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uia/element_selector.hpp"
#include "workflow/engine/node_count.hpp"
#include "workflow/perio/definition.hpp"

namespace kelo::workflow {
namespace {

using engine::count_nodes;

// The id is repeated in the description, so leaves with different ids also differ in their text.
WorkflowNode leaf(const std::string& id) { return WorkflowNode::custom_action(id, "noop", "Doing " + id); }

// Ids run from leaf-0 to leaf-(n-1); n = 0 gives a sequence without children.
WorkflowNode sequence_of(std::size_t n) {
    std::vector<WorkflowNode> children;
    for (std::size_t i = 0; i < n; ++i) children.push_back(leaf("leaf-" + std::to_string(i)));
    return WorkflowNode::sequence("seq", "A sequence", std::move(children));
}

// Loops over three fixed items, so a count that multiplied the body by its items would stand out
// from one that takes the body once.
WorkflowNode loop_over(WorkflowNode body) {
    return LoopNode{"loop", "A loop", LoopKind::of_items({"a", "b", "c"}), "item", std::nullopt, std::move(body)};
}

// A sequence adds nothing itself and passes on the sum of its children, while a condition or a
// loop counts as one plus what it holds.
TEST(NodeCount, FollowsTheCountingRules) {
    std::vector<WorkflowNode> two_empty;
    two_empty.push_back(WorkflowNode::sequence("a", "", {}));
    two_empty.push_back(WorkflowNode::sequence("b", "", {}));

    struct Case {
        const char* what;
        WorkflowNode node;
        std::uint64_t expected;
    };
    // The condition with both branches gives 1 + 2 + 1 = 4, so both branches are added whichever
    // would be taken. The loop over three leaves gives 1 + 3 = 4, not 1 + 3 * 3, and the nested
    // loops give 1 + 1 + 1 = 3.
    const std::vector<Case> cases = {
        {"a leaf", leaf("x"), 1},
        {"an empty sequence", WorkflowNode::sequence("s", "", {}), 0},
        {"a sequence of two empty sequences", WorkflowNode::sequence("s", "", std::move(two_empty)), 0},
        {"a sequence of three leaves", sequence_of(3), 3},
        {"a condition without else", WorkflowNode::condition("c", "", ConditionKind::is_empty("v"), sequence_of(2), std::nullopt), 3},
        {"a condition with both branches", WorkflowNode::condition("c", "", ConditionKind::is_empty("v"), sequence_of(2), leaf("e")), 4},
        {"a loop over a sequence of three", loop_over(sequence_of(3)), 4},
        {"a loop inside a loop", loop_over(loop_over(leaf("x"))), 3},
        {"a sub-workflow does not count its target", SubWorkflowNode{"sub", "", "system-perio-charting", {}, {}}, 1},
        {"a prompt", PromptNode{"p", "", "Ok?", "answer", std::nullopt, std::nullopt}, 1},
        {"an action", WorkflowNode::action("ignored", "OK", "button", "Click OK"), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(count_nodes(c.node), c.expected) << c.what;
}

TEST(NodeCount, TheBuiltInTreeCountsTen) {
    const WorkflowDefinition perio = perio::build_perio_charting_workflow();
    // Stops the test here if there is no root, because the next line dereferences the optional.
    ASSERT_TRUE(perio.root.has_value());
    // Adding or removing a counted node in the built-in tree changes this number.
    EXPECT_EQ(count_nodes(*perio.root), 10u);
}

// The id is "step_" followed by the lower-cased description with each space turned into one
// underscore. Runs of spaces are not merged and the ends are not trimmed: "  two  spaces " gives
// "step_" plus "__two__spaces_". Dots and tabs stay as they are.
TEST(ActionNodeId, JoinsStepAndTheLowerCasedDescriptionWithUnderscores) {
    struct Case {
        const char* description;
        const char* id;
    };
    const Case cases[] = {
        {"Clicking OK to save perio chart", "step_clicking_ok_to_save_perio_chart"},
        {"Reviewing generated summary...", "step_reviewing_generated_summary..."},
        {"", "step_"},
        {"  two  spaces ", "step___two__spaces_"},
        {"\xC3\x84rger \xC3\x9C", "step_\xC3\xA4rger_\xC3\xBC"},  // "Ärger Ü": lower-cased beyond ASCII
        {"Tab\tstays", "step_tab\tstays"},
    };
    for (const Case& c : cases) EXPECT_EQ(action_node_id(c.description), c.id) << c.description;
}

// Actions with a parameter show it in parentheses, and a wait of zero is still written out as
// "0ms".
TEST(StepAction, DisplaysItsWords) {
    const std::pair<StepAction, const char*> cases[] = {
        {StepAction::click(), "Click"},
        {StepAction::double_click(), "Double Click"},
        {StepAction::right_click(), "Right Click"},
        {StepAction::type(), "Type"},
        {StepAction::select(), "Select"},
        {StepAction::key_combo("ctrl+shift+s"), "Key Combo (ctrl+shift+s)"},
        {StepAction::wait(500), "Wait (500ms)"},
        {StepAction::wait(0), "Wait (0ms)"},
        {StepAction::focus(), "Focus"},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(action.display(), text);
}

TEST(KindNames, AreTheWordsOfTheLogLines) {
    EXPECT_EQ(ConditionKind::count_equals("v", 1).name(), "CountEquals");
    EXPECT_EQ(ConditionKind::count_greater_than("v", 1).name(), "CountGreaterThan");
    EXPECT_EQ(ConditionKind::is_empty("v").name(), "IsEmpty");
    EXPECT_EQ(ConditionKind::not_empty("v").name(), "NotEmpty");
    EXPECT_EQ(ConditionKind::equals("v", "x").name(), "Equals");
    EXPECT_EQ(ConditionKind::contains("v", "x").name(), "Contains");
    EXPECT_EQ(CaptureKind::screenshot().description(), "Taking a screenshot...");
    EXPECT_EQ(CaptureKind::ui_tree().description(), "Reading UI element tree...");
    // The element's name does not appear in the description; the text is the same generic kind of
    // line as for the other captures.
    EXPECT_EQ(CaptureKind::element_text({.name = "Notes"}).description(), "Reading element text...");
    EXPECT_EQ(llm_output_format_name(LlmOutputFormat::PlainText), "PlainText");
    EXPECT_EQ(llm_output_format_name(LlmOutputFormat::Json), "Json");
    EXPECT_EQ(llm_output_format_name(LlmOutputFormat::Markdown), "Markdown");
}

// The placeholder must survive construction in both fields: the message holds the bare template,
// and the description holds it after the "Message user: " prefix.
TEST(Constructors, MessageKeepsItsTemplateUnrendered) {
    const WorkflowNode node = WorkflowNode::message("perio-summary-msg", "{{formatted_chart}}");
    const auto* message = node.get<MessageNode>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->id, "perio-summary-msg");
    EXPECT_EQ(message->description, "Message user: {{formatted_chart}}");
    EXPECT_EQ(message->message, "{{formatted_chart}}");
}

// The factory takes no action kind, input value or delay, so this fixes what it fills in: a click,
// no value and a 200 ms delay.
TEST(Constructors, ActionClicksTheNamedElementAndPausesAfterIt) {
    const WorkflowNode node = WorkflowNode::action("perio-save", "OK", "button", "Clicking OK to save perio chart");
    const auto* action = node.get<ActionNode>();
    ASSERT_NE(action, nullptr);
    const uia::ElementSelector expected{.name = "OK", .control_type = "button"};
    EXPECT_EQ(action->step.target, expected);
    EXPECT_FALSE(action->step.value.has_value());
    EXPECT_EQ(action->step.description, "Clicking OK to save perio chart");
    EXPECT_EQ(action->step.action, StepAction::click());
    EXPECT_EQ(action->step.delay_ms, 200u);
}

// The factories take the description last, whereas the structs hold it second, right after the id.
// As the arguments are all strings, a mix-up would still compile; comparing whole nodes catches
// it.
TEST(Constructors, TakeTheirArgumentsInOrder) {
    const WorkflowNode set = WorkflowNode::set_variable("perio-result", "_result", "Saved.", "Setting success message");
    ASSERT_NE(set.get<SetVariableNode>(), nullptr);
    EXPECT_EQ(*set.get<SetVariableNode>(), (SetVariableNode{"perio-result", "Setting success message", "_result", "Saved."}));

    const WorkflowNode custom = WorkflowNode::custom_action("perio-format", "format_perio_data", "Formatting");
    ASSERT_NE(custom.get<CustomActionNode>(), nullptr);
    EXPECT_EQ(*custom.get<CustomActionNode>(), (CustomActionNode{"perio-format", "Formatting", "format_perio_data"}));

    const WorkflowNode cond = WorkflowNode::condition("c", "Checking", ConditionKind::equals("v", "yes"), leaf("then"), std::nullopt);
    const auto* condition = cond.get<ConditionNode>();
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(condition->id, "c");
    EXPECT_EQ(condition->description, "Checking");
    EXPECT_EQ(condition->condition, ConditionKind::equals("v", "yes"));
    // The branch is held in a box, hence the dereference before comparing it with a plain node.
    EXPECT_EQ(*condition->then_branch, leaf("then"));
    EXPECT_FALSE(condition->else_branch.has_value());
}

TEST(DeepCopy, ChangingACopiedTreeLeavesItsSourceUnchanged) {
    const WorkflowDefinition source = perio::build_perio_charting_workflow();
    // Every edit below goes through this copy; if any nested node were shared with the source, the
    // change would show up there.
    WorkflowDefinition copy = source;
    ASSERT_EQ(copy, source);

    // Reach into the boxed then-branch and change a leaf, a text and the list of children.
    auto& root = *copy.root->get<SequenceNode>();
    // The test relies on the shape of the built-in tree: the root's second child is a condition,
    // and both of its branches are sequences. Reordering the root's children means adjusting the
    // index here and in the checks on the source.
    auto& condition = *root.children.at(1).get<ConditionNode>();
    auto& entry = *condition.then_branch->get<SequenceNode>();
    entry.children.at(0).get<CustomActionNode>()->action = "changed";
    entry.children.pop_back();
    (**condition.else_branch).get<SequenceNode>()->description = "changed";
    condition.condition.value = "no";
    copy.trigger_patterns.clear();

    EXPECT_NE(copy, source);
    // Compared with a freshly built tree, since comparing with the edited copy only shows that the
    // two differ, not which one changed.
    EXPECT_EQ(source.root, perio::build_perio_charting_workflow().root);
    const auto& src_root = *source.root->get<SequenceNode>();
    const auto& src_condition = *src_root.children.at(1).get<ConditionNode>();
    const auto& src_entry = *src_condition.then_branch->get<SequenceNode>();
    // The copy lost its last child to pop_back and has five left, while the source must still have
    // six.
    EXPECT_EQ(src_entry.children.size(), 6u);
    EXPECT_EQ(src_entry.children.at(0).get<CustomActionNode>()->action, "prepare_perio_screen");
    EXPECT_EQ((**src_condition.else_branch).get<SequenceNode>()->description, "No perio measurements in transcript");
    EXPECT_EQ(src_condition.condition.value, "yes");
    EXPECT_EQ(source.trigger_patterns.size(), 5u);
}

// Covers members the perio test does not edit: an optional JSON schema, a vector of names and a
// map.
TEST(DeepCopy, CopiesJsonSchemasAndMappings) {
    LlmCallNode llm{"llm", "Asking", "Read {{screen}}", "answer", {"screen"}, "Be brief", nlohmann::json{{"type", "object"}},
                    LlmOutputFormat::Json};
    WorkflowNode source = llm;
    WorkflowNode copy = source;
    // Edits inside the existing JSON value instead of replacing it, so a schema shared between the
    // two nodes would be noticed.
    copy.get<LlmCallNode>()->json_schema->at("type") = "array";
    copy.get<LlmCallNode>()->image_variables.push_back("more");
    EXPECT_EQ(source.get<LlmCallNode>()->json_schema->at("type"), "object");
    EXPECT_EQ(source.get<LlmCallNode>()->image_variables.size(), 1u);

    WorkflowNode sub = SubWorkflowNode{"sub", "Nested", "inner", {{"a", "b"}}, {{"c", "d"}}};
    WorkflowNode sub_copy = sub;
    // Adds a second key to the copy's map; the source must still report one entry.
    sub_copy.get<SubWorkflowNode>()->input_mapping["x"] = "y";
    EXPECT_EQ(sub.get<SubWorkflowNode>()->input_mapping.size(), 1u);
}

// Most errors put the detail after a fixed prefix and a colon, so step_failed("x") reads "Step
// execution failed: x". The two cancellations take no detail and show only their fixed words.
TEST(WorkflowError, DisplaysTheOperatorTexts) {
    const std::pair<WorkflowError, const char*> cases[] = {
        {WorkflowError::step_failed("x"), "Step execution failed: x"},
        {WorkflowError::capture_failed("x"), "Capture failed: x"},
        {WorkflowError::condition_failed("x"), "Condition evaluation failed: x"},
        {WorkflowError::loop_failed("x"), "Loop error: x"},
        {WorkflowError::prompt_cancelled(), "Prompt cancelled"},
        {WorkflowError::cancelled(), "Cancelled"},
        {WorkflowError::llm_failed("x"), "LLM call failed: x"},
        {WorkflowError::sub_workflow_failed("x"), "Sub-workflow error: x"},
        {WorkflowError::variable_error("x"), "Variable error: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kelo::workflow
