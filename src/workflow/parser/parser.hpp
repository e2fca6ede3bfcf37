// The keyword matchers: a short text typed or spoken by the operator ("perio chart upper left")
// mapped to a workflow by its trigger patterns, without any language model.
//
// Patterns and texts are compared after full Unicode lower-casing, as plain byte-wise substring
// tests, so a pattern also matches inside a longer word ("periodontal" contains "perio").
//
//   auto parsed = parser::parse_input(summaries, "Perio chart upper left");
//   // parsed->variables == {{"value", "upper left"}}, parsed->confidence == 0.9f
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "workflow/summary.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::parser {

// The reply of "parse_command".
struct ParsedCommand {
    std::string workflow_id;
    std::string workflow_name;
    // Zero or one entry: the rest of the input after the trigger, in the case it was typed in.
    std::map<std::string, std::string> variables;
    float confidence = 0.0f;  // 1.0 (the whole text), 0.9 (a prefix) or 0.7 (inside the text)

    // {"workflow_id", "workflow_name", "variables", "confidence"} in this order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const ParsedCommand&) const = default;
};

// The workflow whose longest trigger pattern occurs in the input (the earlier one on equal
// length), with the text after that pattern as its one variable; nothing for a blank input or
// one that contains no pattern.
std::optional<ParsedCommand> parse_input(const std::vector<WorkflowSummary>& workflows, std::string_view input);

struct TriggerMatch {
    // Points into the catalogue, which it keeps alive.
    std::shared_ptr<const WorkflowDefinition> workflow;
    float score = 0.0f;  // 1.0 (the whole text), 0.95 (a prefix) or 0.85 (inside the text)
};

// The catalogue workflow with the best-scored trigger pattern contained in the input (the
// earlier pattern on equal scores), or nothing. The input is not trimmed here.
std::optional<TriggerMatch> find_workflow_by_trigger(std::string_view input);

}  // namespace kelo::workflow::parser
