/*
 * Turns operator text or a workflow id into a record of the chosen workflow and its variables.
 * Free text is trimmed, matched by the language model or else by trigger patterns, and then
 * searched for variable values, with a simpler extraction if that fails. An id skips those steps
 * and goes straight to the record. Both ways end in matched_record followed by complete_variables,
 * whereas parse_command only runs the pattern parser over the summaries in WorkflowState.
 */
#include "commands/workflow_match.hpp"

#include <utility>

#include "commands/command_table.hpp"
#include "commands/workflow_log_target.hpp"
#include "log/log.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/parser/extraction.hpp"
#include "workflow/parser/intent.hpp"
#include "workflow/parser/parser.hpp"
#include "workflow/parser/reply_log.hpp"

namespace kelo::commands::workflow {

namespace wf = kelo::workflow;
namespace parser = kelo::workflow::parser;

namespace {

// Fills what both record commands share and leaves the two variable lists empty;
// complete_variables has to run afterwards to settle them.
WorkflowMatchResult matched_record(const wf::WorkflowDefinition& definition, float confidence) {
    WorkflowMatchResult result;
    result.matched = true;
    result.workflow = wf::WorkflowSummary::from_definition(definition);
    result.workflow_id = definition.id;
    result.confidence = confidence;
    return result;
}

// Required variables without a value are missing (even with a default); optional ones with a
// default get it. Values for names the workflow does not declare stay.
void complete_variables(const wf::WorkflowDefinition& definition, WorkflowMatchResult& result) {
    for (const wf::WorkflowVariable& variable : definition.variables) {
        // A value already found wins over any default. With nothing extracted, a required `room`
        // is listed as missing, an optional `nights` with default "1" is set to "1", and an
        // optional variable without a default appears in neither list.
        if (result.extracted_variables.contains(variable.name)) continue;
        if (variable.required) {
            result.missing_variables.push_back(variable);
        } else if (variable.default_value) {
            result.extracted_variables.emplace(variable.name, *variable.default_value);
        }
    }
}

}  // namespace

// Every other field keeps its default, so the record has matched false, confidence 0 and no
// workflow.
WorkflowMatchResult WorkflowMatchResult::unmatched(std::string error) {
    WorkflowMatchResult result;
    result.error = std::move(error);
    return result;
}

nlohmann::ordered_json WorkflowMatchResult::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["matched"] = matched;
    out["workflow"] = workflow ? workflow->to_json() : nlohmann::ordered_json(nullptr);
    out["workflow_id"] = support::or_null(workflow_id);
    // Set explicitly so that an empty map is sent as {} and not as null; the missing variables
    // below start as an array for the same reason.
    out["extracted_variables"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : extracted_variables) out["extracted_variables"][name] = value;
    out["missing_variables"] = nlohmann::ordered_json::array();
    for (const wf::WorkflowVariable& variable : missing_variables) out["missing_variables"].push_back(variable.to_json());
    out["confidence"] = support::f32_json(confidence);
    out["error"] = support::or_null(error);
    return out;
}

support::Result<nlohmann::ordered_json, std::string> parse_command(const WorkflowState& state, std::string_view input) {
    // The summaries are a copy, so the parsing runs without holding the state's lock.
    auto summaries = state.summaries();
    if (!summaries) return support::err(std::move(summaries).error());
    const auto parsed = parser::parse_input(*summaries, input);
    if (!parsed) return nlohmann::ordered_json(nullptr);
    return parsed->to_json();
}

runtime::Task<std::optional<MatchedWorkflow>> select_matched_workflow(std::string trimmed_input) {
    // Holding the list across the await keeps its definitions valid, and the model's answer is
    // looked up in the same list its summaries were made from.
    const std::shared_ptr<const wf::registry::WorkflowList> list = wf::registry::catalogue();
    std::vector<wf::WorkflowSummary> summaries;
    for (const wf::WorkflowDefinition& definition : *list) summaries.push_back(wf::WorkflowSummary::from_definition(definition));

    // The task is created in its own statement and awaited in the next, so no argument is a
    // temporary of the co_await expression. The same pattern is used for the other awaits here.
    auto classification = parser::classify_intent(trimmed_input, std::move(summaries));
    parser::ClassificationOutcome outcome = co_await std::move(classification);
    // The outcome has three cases: an error, a successful reply that names no workflow, and a
    // match. The first two are logged and fall through to the keywords.
    if (!outcome) {
        log::warn(kTarget, "[IntentMatch] LLM classification failed: {}, trying keywords", outcome.error().log_text());
    } else if (!*outcome) {
        log::info(kTarget, "[IntentMatch] LLM says no workflow matches, trying keywords");
    } else {
        const parser::IntentMatch& match = **outcome;
        for (const wf::WorkflowDefinition& definition : *list) {
            if (definition.id == match.workflow_id) {
                // The shared pointer points at one definition but shares ownership of the whole
                // list, so the definition stays valid after `list` goes out of scope.
                co_return MatchedWorkflow{std::shared_ptr<const wf::WorkflowDefinition>(list, &definition), match.confidence};
            }
        }
        // The id is text from the model's reply, so it is quoted for the log before it is written.
        log::warn(kTarget, "[IntentMatch] LLM returned unknown workflow_id={}, trying keywords",
                  parser::quoted_reply_text_for_log(match.workflow_id));
    }

    // Reached after a failed call, a reply of no match, or an id that is not in the list. The
    // trigger score then takes the place of the model's confidence.
    auto by_trigger = parser::find_workflow_by_trigger(trimmed_input);
    if (!by_trigger) co_return std::nullopt;
    co_return MatchedWorkflow{std::move(by_trigger->workflow), by_trigger->score};
}

runtime::Task<WorkflowMatchResult> match_workflow_intent(std::string input) {
    const std::string trimmed(support::trim_unicode_whitespace(input));
    // Input that is only whitespace ends here, before the model is asked.
    if (trimmed.empty()) co_return WorkflowMatchResult::unmatched("Empty input");

    auto selection = select_matched_workflow(trimmed);
    std::optional<MatchedWorkflow> chosen = co_await std::move(selection);
    if (!chosen) co_return WorkflowMatchResult::unmatched("No matching workflow found");
    // This reference stays valid over the await below because `chosen` holds the shared pointer
    // until the coroutine ends.
    const wf::WorkflowDefinition& definition = *chosen->workflow;

    auto extraction = parser::extract_variables(trimmed, definition.variables);
    support::Result<parser::ExtractedVariables, std::string> values = co_await std::move(extraction);
    if (!values) {
        log::warn(kTarget, "Variable extraction failed: {}, using simple fallback", values.error());
        // The fallback's values replace the error, so the value() call further down has something
        // to take. An extraction failure therefore costs precision but not the match.
        values = parser::simple_extract_variables(trimmed, definition.variables);
    }

    WorkflowMatchResult result = matched_record(definition, chosen->confidence);
    result.extracted_variables = std::move(values).value();
    // Must follow the assignment of the extracted values: run earlier, it would list every
    // required variable as missing, and its defaults would be overwritten.
    complete_variables(definition, result);
    co_return result;
}

WorkflowMatchResult get_workflow_match_result(std::string_view workflow_id) {
    const auto definition = wf::registry::find_workflow(workflow_id);
    if (!definition) return WorkflowMatchResult::unmatched("Workflow not found: " + std::string(workflow_id));
    // An id found in the catalogue is an exact choice, hence the full confidence. No text was
    // searched, so complete_variables starts from an empty map.
    WorkflowMatchResult result = matched_record(*definition, 1.0f);
    complete_variables(*definition, result);
    return result;
}

void register_workflow_match_commands(Registry& registry) {
    registry.add("parse_command", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(input, args.text("input"));
        KELO_CO_TRY(state, managed_state<WorkflowState>(app, args));
        co_return parse_command(*state, input);
    }));
    registry.add("match_system_command", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(input, args.text("input"));
        auto match = match_workflow_intent(std::move(input));
        const WorkflowMatchResult result = co_await std::move(match);
        co_return result.to_json();
    }));
    registry.add("get_workflow_match_result", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(workflow_id, args.text("workflowId"));
        // An unknown id is still a successful reply, with matched false and the reason in `error`;
        // only a failed argument decode makes the command itself fail.
        co_return get_workflow_match_result(workflow_id).to_json();
    }));
}

}  // namespace kelo::commands::workflow
