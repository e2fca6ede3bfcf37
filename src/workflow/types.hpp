// The vocabulary a workflow is written in: definitions, the node tree with its eleven kinds of
// node, linear UI steps, the condition, loop and capture kinds and the declared variables.
//
// Workflows are built in code and never change once built. Every type here is a plain value:
// copying one duplicates all of it (texts, lists, maps, JSON values and boxed children), so a
// run's copy of a tree shares nothing with the definition it came from.
//
//   auto tree = WorkflowNode::sequence("root", "Say hello", {
//       WorkflowNode::message("hello", "Hello {{name}}"),
//       WorkflowNode::set_variable("done", "_result", "Greeted", "Setting the result"),
//   });
//   if (const auto* seq = tree.get<SequenceNode>()) { ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "uia/element_selector.hpp"
#include "workflow/box.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow {

// --- Declared variables and linear steps ------------------------------------------------------

struct WorkflowVariable {
    std::string name;
    std::string description;
    bool required = false;
    std::optional<std::string> default_value;

    // {"name", "description", "required", "default_value"} in this order; an absent default is
    // written as null, never left out.
    nlohmann::ordered_json to_json() const;

    bool operator==(const WorkflowVariable&) const = default;
};

// The text a Type or Select step uses: the text itself, or a "{{name}}" reference that the step
// executor replaces by the variable's value. Either way the executor uses `text`.
struct StepValue {
    enum class Kind : std::uint8_t { Literal, Variable };
    Kind kind = Kind::Literal;
    std::string text;

    static StepValue literal(std::string text) { return {Kind::Literal, std::move(text)}; }
    static StepValue variable(std::string text) { return {Kind::Variable, std::move(text)}; }

    bool operator==(const StepValue&) const = default;
};

struct StepAction {
    enum class Kind : std::uint8_t { Click, DoubleClick, RightClick, Type, Select, KeyCombo, Wait, Focus };
    Kind kind = Kind::Click;
    std::string keys;      // KeyCombo only
    std::uint32_t ms = 0;  // Wait only

    static StepAction click() { return {Kind::Click, {}, 0}; }
    static StepAction double_click() { return {Kind::DoubleClick, {}, 0}; }
    static StepAction right_click() { return {Kind::RightClick, {}, 0}; }
    static StepAction type() { return {Kind::Type, {}, 0}; }
    static StepAction select() { return {Kind::Select, {}, 0}; }
    static StepAction key_combo(std::string keys) { return {Kind::KeyCombo, std::move(keys), 0}; }
    static StepAction wait(std::uint32_t ms) { return {Kind::Wait, {}, ms}; }
    static StepAction focus() { return {Kind::Focus, {}, 0}; }

    // "Click", "Double Click", "Right Click", "Type", "Select", "Key Combo (ctrl+s)",
    // "Wait (500ms)", "Focus": the words of step logs and results.
    std::string display() const;

    bool operator==(const StepAction&) const = default;
};

struct WorkflowStep {
    uia::ElementSelector target;
    std::optional<StepValue> value;  // absent: the empty text
    std::string description;
    StepAction action;
    std::uint32_t delay_ms = 0;  // pause after the step has succeeded

    bool operator==(const WorkflowStep&) const = default;
};

// --- Condition, loop, capture and output kinds ------------------------------------------------

struct ConditionKind {
    // The names are the words of the engine's condition log lines (name()).
    enum class Kind : std::uint8_t { CountEquals, CountGreaterThan, IsEmpty, NotEmpty, Equals, Contains };
    Kind kind = Kind::IsEmpty;
    std::string variable;
    std::uint64_t count = 0;  // CountEquals, CountGreaterThan
    std::string value;        // Equals, Contains

    static ConditionKind count_equals(std::string variable, std::uint64_t count) {
        return {Kind::CountEquals, std::move(variable), count, {}};
    }
    static ConditionKind count_greater_than(std::string variable, std::uint64_t count) {
        return {Kind::CountGreaterThan, std::move(variable), count, {}};
    }
    static ConditionKind is_empty(std::string variable) { return {Kind::IsEmpty, std::move(variable), 0, {}}; }
    static ConditionKind not_empty(std::string variable) { return {Kind::NotEmpty, std::move(variable), 0, {}}; }
    static ConditionKind equals(std::string variable, std::string value) {
        return {Kind::Equals, std::move(variable), 0, std::move(value)};
    }
    static ConditionKind contains(std::string variable, std::string value) {
        return {Kind::Contains, std::move(variable), 0, std::move(value)};
    }

    // "CountEquals", "CountGreaterThan", "IsEmpty", "NotEmpty", "Equals", "Contains".
    std::string_view name() const;

    bool operator==(const ConditionKind&) const = default;
};

struct LoopKind {
    enum class Kind : std::uint8_t { ListVariable, Items, Range };
    Kind kind = Kind::Items;
    std::string variable;            // ListVariable: the list; Range: the count variable
    std::vector<std::string> items;  // Items

    static LoopKind list_variable(std::string variable) { return {Kind::ListVariable, std::move(variable), {}}; }
    static LoopKind of_items(std::vector<std::string> items) { return {Kind::Items, {}, std::move(items)}; }
    static LoopKind range(std::string count_variable) { return {Kind::Range, std::move(count_variable), {}}; }

    bool operator==(const LoopKind&) const = default;
};

struct CaptureKind {
    enum class Kind : std::uint8_t { Screenshot, UiTree, ElementText };
    Kind kind = Kind::Screenshot;
    uia::ElementSelector selector;  // ElementText only

    static CaptureKind screenshot() { return {Kind::Screenshot, {}}; }
    static CaptureKind ui_tree() { return {Kind::UiTree, {}}; }
    static CaptureKind element_text(uia::ElementSelector selector) { return {Kind::ElementText, std::move(selector)}; }

    // The node_start description of a Capture node: "Taking a screenshot...",
    // "Reading UI element tree...", "Reading element text...".
    std::string_view description() const;

    bool operator==(const CaptureKind&) const = default;
};

enum class LlmOutputFormat : std::uint8_t { PlainText, Json, Markdown };

// "PlainText", "Json", "Markdown": the words of the language-model node's log lines.
std::string_view llm_output_format_name(LlmOutputFormat format);

// --- The node tree ----------------------------------------------------------------------------

struct WorkflowNode;

// Every kind but Action carries the id and description that its node events report.
struct ActionNode {
    WorkflowStep step;
    // The custom action that carries the step out in place of the step executor, for a step
    // whose effect the application must see through itself (the OK that makes Exact save a
    // chart); empty: the step executor. The node's events and its pause stay the same.
    std::string performed_by{};
    bool operator==(const ActionNode&) const = default;
};

struct SequenceNode {
    std::string id;
    std::string description;
    std::vector<WorkflowNode> children;
    bool operator==(const SequenceNode&) const;
};

struct CaptureNode {
    std::string id;
    std::string description;  // goes to "workflow:thinking"; node_start shows kind.description()
    CaptureKind kind;
    std::string variable;
    bool operator==(const CaptureNode&) const = default;
};

struct ConditionNode {
    std::string id;
    std::string description;
    ConditionKind condition;
    Box<WorkflowNode> then_branch;
    std::optional<Box<WorkflowNode>> else_branch;
    bool operator==(const ConditionNode&) const;
};

struct LoopNode {
    std::string id;
    std::string description;
    LoopKind kind;
    std::string item_variable;
    std::optional<std::string> index_variable;
    Box<WorkflowNode> body;
    bool operator==(const LoopNode&) const;
};

struct PromptNode {
    std::string id;
    std::string description;  // node_start always says "Waiting for your input..."
    std::string message;      // a template
    std::string variable;
    std::optional<std::vector<std::string>> options;
    std::optional<std::string> prompt_type;
    bool operator==(const PromptNode&) const = default;
};

struct MessageNode {
    std::string id;
    std::string description;
    std::string message;  // a template
    bool operator==(const MessageNode&) const = default;
};

struct SetVariableNode {
    std::string id;
    std::string description;
    std::string variable;
    std::string value;  // stored as given, not rendered
    bool operator==(const SetVariableNode&) const = default;
};

struct LlmCallNode {
    std::string id;
    std::string description;
    std::string prompt;  // a template
    std::string result_variable;
    std::vector<std::string> image_variables;
    std::optional<std::string> system_prompt;
    std::optional<nlohmann::json> json_schema;
    LlmOutputFormat output_format = LlmOutputFormat::PlainText;
    bool operator==(const LlmCallNode&) const = default;
};

struct CustomActionNode {
    std::string id;
    std::string description;
    std::string action;
    bool operator==(const CustomActionNode&) const = default;
};

struct SubWorkflowNode {
    std::string id;
    std::string description;
    std::string workflow_id;
    std::map<std::string, std::string> input_mapping;   // calling run's name -> sub-workflow's name
    std::map<std::string, std::string> output_mapping;  // sub-workflow's name -> calling run's name
    bool operator==(const SubWorkflowNode&) const = default;
};

struct WorkflowNode {
    using Kind = std::variant<ActionNode, SequenceNode, CaptureNode, ConditionNode, LoopNode, PromptNode, MessageNode,
                              SetVariableNode, LlmCallNode, CustomActionNode, SubWorkflowNode>;
    Kind kind;

    WorkflowNode() = default;
    // Any of the eleven kinds is a node.
    template <class K>
        requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, WorkflowNode>)
    WorkflowNode(K&& node) : kind(std::forward<K>(node)) {}  // implicit: a kind is a node

    // The constructors the built-in workflow is written with; each copies the texts it gets.
    static WorkflowNode sequence(std::string_view id, std::string_view description, std::vector<WorkflowNode> children);
    static WorkflowNode condition(std::string_view id, std::string_view description, ConditionKind condition,
                                  WorkflowNode then_branch, std::optional<WorkflowNode> else_branch);
    // Description "Message user: " followed by the unrendered message.
    static WorkflowNode message(std::string_view id, std::string_view message);
    static WorkflowNode set_variable(std::string_view id, std::string_view variable, std::string_view value,
                                     std::string_view description);
    static WorkflowNode custom_action(std::string_view id, std::string_view action, std::string_view description);
    // A Click on the element {name, control_type} with a 200 ms pause after it. An Action has no
    // id of its own (see action_node_id), so `id` is not kept.
    static WorkflowNode action(std::string_view id, std::string_view name, std::string_view control_type,
                               std::string_view description);

    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
    template <class K>
    K* get() { return std::get_if<K>(&kind); }

    bool operator==(const WorkflowNode&) const;
};

// The node id an Action reports: "step_" and the step's description (after variable
// substitution) with every space turned into "_", then lower-cased.
std::string action_node_id(std::string_view description);

// --- Definitions ------------------------------------------------------------------------------

struct WorkflowDefinition {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> trigger_patterns;  // lower-case phrases
    std::optional<WorkflowNode> root;           // absent for a workflow of linear steps only
    std::vector<WorkflowStep> steps;
    std::vector<WorkflowVariable> variables;
    std::uint32_t success_count = 0;
    std::uint32_t failure_count = 0;
    bool requires_note_template = false;
    // Set when the definition is built; nothing reads them.
    std::chrono::system_clock::time_point created{};
    std::chrono::system_clock::time_point updated{};

    bool operator==(const WorkflowDefinition&) const = default;
};

}  // namespace kelo::workflow
