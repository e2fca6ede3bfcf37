/*
 * Flattens a workflow definition into a small value and writes that value as JSON, with steps and
 * variables reduced to their counts.
 */
#include "workflow/summary.hpp"

namespace kelo::workflow {

WorkflowSummary WorkflowSummary::from_definition(const WorkflowDefinition& definition) {
    WorkflowSummary s;
    s.id = definition.id;
    s.name = definition.name;
    s.description = definition.description;
    s.trigger_patterns = definition.trigger_patterns;
    // Counts the linear steps only: nodes under the definition's root add nothing, so a workflow
    // built purely as a tree shows 0.
    s.step_count = definition.steps.size();
    s.variable_count = definition.variables.size();
    s.success_count = definition.success_count;
    s.failure_count = definition.failure_count;
    s.requires_note_template = definition.requires_note_template;
    return s;
}

nlohmann::ordered_json WorkflowSummary::to_json() const {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["description"] = description;
    out["trigger_patterns"] = trigger_patterns;
    out["step_count"] = step_count;
    out["variable_count"] = variable_count;
    out["success_count"] = success_count;
    out["failure_count"] = failure_count;
    out["requires_note_template"] = requires_note_template;
    return out;
}

}  // namespace kelo::workflow
