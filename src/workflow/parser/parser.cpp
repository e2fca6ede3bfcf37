/*
 * Matches an operator's text to a workflow by searching its lower-cased form for each trigger
 * pattern, in two independent ways. One matcher works on summaries passed in by the caller,
 * prefers the longest pattern and returns the remaining text as a variable. The other works on the
 * shared catalogue, prefers the best position of the match and returns a pointer to the
 * definition. Neither keeps state between calls.
 */
#include "workflow/parser/parser.hpp"

#include "support/json.hpp"
#include "support/text.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/parser/lowered_text.hpp"

namespace kelo::workflow::parser {
namespace {

// The name the rest of a parsed command is stored under, chosen from the workflow's name.
std::string variable_name_for(std::string_view workflow_name) {
    const std::string name = support::to_lower_full(workflow_name);
    const auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
    // The order of the tests decides names that contain several words: "Find Patient" gives
    // "patient_name", not "query".
    if (has("patient")) return "patient_name";
    if (has("search") || has("find")) return "query";
    if (has("appointment")) return "appointment_details";
    return "value";
}

struct Candidate {
    ParsedCommand command;
    std::size_t pattern_length = 0;
};

}  // namespace

nlohmann::ordered_json ParsedCommand::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["workflow_id"] = workflow_id;
    out["workflow_name"] = workflow_name;
    out["variables"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : variables) out["variables"][name] = value;
    out["confidence"] = support::f32_json(confidence);
    return out;
}

std::optional<ParsedCommand> parse_input(const std::vector<WorkflowSummary>& workflows, std::string_view input) {
    // Trimming before lower-casing gives the same text as the other way round (no character
    // becomes or stops being white space), and keeps the typed text aligned with it.
    const std::string_view typed = support::trim_unicode_whitespace(input);
    const LoweredText lowered(typed);
    const std::string& normalised = lowered.text();
    if (normalised.empty()) return std::nullopt;

    std::optional<Candidate> best;
    for (const WorkflowSummary& workflow : workflows) {
        for (const std::string& trigger : workflow.trigger_patterns) {
            const std::string pattern = support::to_lower_full(trigger);
            const std::size_t at = normalised.find(pattern);
            if (at == std::string::npos) continue;
            // Lengths are bytes of the lower-cased pattern, so "perio chart" (11) replaces "perio"
            // (5) wherever either one occurs in the input.
            if (best && pattern.size() <= best->pattern_length) continue;

            const std::size_t end = at + pattern.size();
            Candidate candidate;
            candidate.pattern_length = pattern.size();
            candidate.command.workflow_id = workflow.id;
            candidate.command.workflow_name = workflow.name;
            // The offset belongs to the lower-cased copy, so the typed text is cut through
            // source_after. For "Perio chart Upper left" and "perio chart", end is 11 and the
            // value is "Upper left". With nothing but white space left, no variable is added.
            if (!support::trim_unicode_whitespace(std::string_view(normalised).substr(end)).empty()) {
                candidate.command.variables.emplace(variable_name_for(workflow.name),
                                                    std::string(support::trim_unicode_whitespace(lowered.source_after(end))));
            }
            // Equality is tested first because a whole-text match also starts at 0.
            candidate.command.confidence = normalised == pattern ? 1.0f : at == 0 ? 0.9f : 0.7f;
            best = std::move(candidate);
        }
    }
    if (!best) return std::nullopt;
    return std::move(best->command);
}

std::optional<TriggerMatch> find_workflow_by_trigger(std::string_view input) {
    const std::string lowered = support::to_lower_full(input);
    const std::shared_ptr<const registry::WorkflowList> list = registry::catalogue();
    std::optional<TriggerMatch> best;
    for (const WorkflowDefinition& definition : *list) {
        for (const std::string& trigger : definition.trigger_patterns) {
            const std::string pattern = support::to_lower_full(trigger);
            const std::size_t at = lowered.find(pattern);
            if (at == std::string::npos) continue;
            const float score = lowered == pattern ? 1.0f : at == 0 ? 0.95f : 0.85f;
            // Pattern length plays no part here: for "perio chart upper", "perio" and "perio
            // chart" both score 0.95, and whichever is listed first stays.
            if (best && score <= best->score) continue;
            // This pointer shares ownership of the whole list while pointing at one element, so
            // the definition stays valid after the local list pointer is gone.
            best = TriggerMatch{std::shared_ptr<const WorkflowDefinition>(list, &definition), score};
        }
    }
    return best;
}

}  // namespace kelo::workflow::parser
