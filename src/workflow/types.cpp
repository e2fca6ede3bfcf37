/*
 * Builds workflow trees, compares them and puts their kinds into words. The factory functions copy
 * the texts they get, move child nodes in and return one concrete node kind, which converts
 * implicitly to WorkflowNode, so nested calls assemble a tree from the leaves up. Comparison
 * descends the same structure recursively. The display and name functions turn a kind into text
 * for logs and events.
 */
#include "workflow/types.hpp"

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/text.hpp"

namespace kelo::workflow {

nlohmann::ordered_json WorkflowVariable::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["description"] = description;
    out["required"] = required;
    out["default_value"] = support::or_null(default_value);
    return out;
}

std::string StepAction::display() const {
    switch (kind) {
        case Kind::Click: return "Click";
        case Kind::DoubleClick: return "Double Click";
        case Kind::RightClick: return "Right Click";
        case Kind::Type: return "Type";
        case Kind::Select: return "Select";
        case Kind::KeyCombo: return fmt::format("Key Combo ({})", keys);
        case Kind::Wait: return fmt::format("Wait ({}ms)", ms);
        case Kind::Focus: return "Focus";
    }
    // Reached only when kind holds a value outside the enumeration. With no default label above, a
    // compiler's switch warning can point out a new kind that has no case yet.
    return {};
}

std::string_view ConditionKind::name() const {
    switch (kind) {
        case Kind::CountEquals: return "CountEquals";
        case Kind::CountGreaterThan: return "CountGreaterThan";
        case Kind::IsEmpty: return "IsEmpty";
        case Kind::NotEmpty: return "NotEmpty";
        case Kind::Equals: return "Equals";
        case Kind::Contains: return "Contains";
    }
    return {};
}

std::string_view CaptureKind::description() const {
    switch (kind) {
        case Kind::Screenshot: return "Taking a screenshot...";
        case Kind::UiTree: return "Reading UI element tree...";
        case Kind::ElementText: return "Reading element text...";
    }
    return {};
}

std::string_view llm_output_format_name(LlmOutputFormat format) {
    switch (format) {
        case LlmOutputFormat::PlainText: return "PlainText";
        case LlmOutputFormat::Json: return "Json";
        case LlmOutputFormat::Markdown: return "Markdown";
    }
    return {};
}

// The recursive kinds compare their children through WorkflowNode, complete only here.
bool SequenceNode::operator==(const SequenceNode&) const = default;
bool ConditionNode::operator==(const ConditionNode&) const = default;
bool LoopNode::operator==(const LoopNode&) const = default;
// Variant equality first requires the same alternative on both sides and then compares the two
// nodes field by field, which leads back here for their children.
bool WorkflowNode::operator==(const WorkflowNode& other) const { return kind == other.kind; }

WorkflowNode WorkflowNode::sequence(std::string_view id, std::string_view description, std::vector<WorkflowNode> children) {
    return SequenceNode{std::string(id), std::string(description), std::move(children)};
}

WorkflowNode WorkflowNode::condition(std::string_view id, std::string_view description, ConditionKind condition,
                                     WorkflowNode then_branch, std::optional<WorkflowNode> else_branch) {
    ConditionNode node{std::string(id), std::string(description), std::move(condition), Box<WorkflowNode>(std::move(then_branch)),
                       std::nullopt};
    // Without an else branch the optional stays empty. A default WorkflowNode could not stand for
    // that, since it holds an ActionNode, the variant's first alternative.
    if (else_branch) node.else_branch.emplace(std::move(*else_branch));
    return node;
}

WorkflowNode WorkflowNode::message(std::string_view id, std::string_view message) {
    return MessageNode{std::string(id), fmt::format("Message user: {}", message), std::string(message)};
}

WorkflowNode WorkflowNode::set_variable(std::string_view id, std::string_view variable, std::string_view value,
                                        std::string_view description) {
    // The initialisers follow the field order of the struct, so the description, last among the
    // parameters, comes second here. All four are strings, so a swapped pair would still compile.
    return SetVariableNode{std::string(id), std::string(description), std::string(variable), std::string(value)};
}

WorkflowNode WorkflowNode::custom_action(std::string_view id, std::string_view action, std::string_view description) {
    return CustomActionNode{std::string(id), std::string(description), std::string(action)};
}

WorkflowNode WorkflowNode::action(std::string_view /*id*/, std::string_view name, std::string_view control_type,
                                  std::string_view description) {
    WorkflowStep step;
    step.target.name = std::string(name);
    step.target.control_type = std::string(control_type);
    step.description = std::string(description);
    step.action = StepAction::click();
    step.delay_ms = 200;
    // performed_by keeps its empty default, so the step executor carries out the click.
    return ActionNode{std::move(step)};
}

// "Click OK Button" becomes "step_click_ok_button". Nothing is added to tell steps apart, so two
// steps with the same description get the same id.
std::string action_node_id(std::string_view description) {
    std::string id = "step_";
    id.reserve(id.size() + description.size());
    // Working byte by byte cannot damage UTF-8 text, because the space byte never occurs inside a
    // multi-byte sequence. Tabs and other white space are kept.
    for (char c : description) id.push_back(c == ' ' ? '_' : c);
    return support::to_lower_full(id);
}

}  // namespace kelo::workflow
