// The matching commands: "parse_command" (trigger patterns only), "match_system_command" (a
// language model with the trigger patterns as fallback, then the variables found in the text)
// and "get_workflow_match_result" (the same record for a workflow named by its id). None of
// them starts, changes or registers anything. Their decoding and registration sit with the
// bodies.
//
// Like the rest of the workflow command family it is in commands::workflow, the name the run
// task's log target carries, though it lives in commands/.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/workflow.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/summary.hpp"
#include "workflow/types.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::workflow {

// The reply of "match_system_command" and "get_workflow_match_result".
struct WorkflowMatchResult {
    bool matched = false;
    std::optional<kelo::workflow::WorkflowSummary> workflow;
    std::optional<std::string> workflow_id;
    std::map<std::string, std::string> extracted_variables;
    // The chosen workflow's required variables without a value, whole, in declared order.
    std::vector<kelo::workflow::WorkflowVariable> missing_variables;
    float confidence = 0.0f;
    std::optional<std::string> error;  // why nothing matched

    static WorkflowMatchResult unmatched(std::string error);

    // The seven keys in declared order, every one always present.
    nlohmann::ordered_json to_json() const;

    bool operator==(const WorkflowMatchResult&) const = default;
};

// The reply of "parse_command": a ParsedCommand, or null when no trigger pattern occurs in the
// input; the poisoned-lock text when the state cannot be read.
support::Result<nlohmann::ordered_json, std::string> parse_command(const WorkflowState& state, std::string_view input);

struct MatchedWorkflow {
    // Points into the catalogue, which it keeps alive.
    std::shared_ptr<const kelo::workflow::WorkflowDefinition> workflow;
    float confidence = 0.0f;
};

// The model's choice among the catalogue's workflows when it names one exactly, else the
// trigger matcher's; nothing when neither finds one. Failures of the model are logged only.
runtime::Task<std::optional<MatchedWorkflow>> select_matched_workflow(std::string trimmed_input);

// The body of "match_system_command": never fails; an empty text or no match is a record too.
runtime::Task<WorkflowMatchResult> match_workflow_intent(std::string input);

// The body of "get_workflow_match_result": every required variable missing, the defaults of
// the optional ones, confidence 1.0; "Workflow not found: {id}" for an id not in the catalogue.
WorkflowMatchResult get_workflow_match_result(std::string_view workflow_id);

// Registers "parse_command", "match_system_command" and "get_workflow_match_result".
void register_workflow_match_commands(Registry& registry);

}  // namespace kelo::commands::workflow
