/*
 * Builds the JSON payloads of a run's events and hands them to the framework. A caller fills a
 * payload record, turns it into an ordered object with to_json and passes that with the event name
 * to emit_workflow_event, which ignores the result and catches standard exceptions. The completion
 * record takes its usage numbers through set_usage, which must come before to_json.
 */
#include "workflow/events.hpp"

#include <exception>

#include "support/json.hpp"

namespace kelo::workflow {
namespace {

using Json = nlohmann::ordered_json;

using support::or_null;

}  // namespace

// The object keeps insertion order, so the order of these assignments is the key order in the
// event.
Json WorkflowStartedPayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["workflow_name"] = workflow_name;
    out["total_nodes"] = total_nodes;
    return out;
}

Json WorkflowNodePayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["node_id"] = node_id;
    out["description"] = description;
    out["completed_nodes"] = completed_nodes;
    out["total_nodes"] = total_nodes;
    return out;
}

Json WorkflowThinkingPayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["text"] = text;
    return out;
}

Json WorkflowMessagePayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["message"] = message;
    return out;
}

Json WorkflowPromptPayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["message"] = message;
    // The key is written even without options, so a listener finds null instead of a missing key.
    out["options"] = or_null(options);
    out["prompt_type"] = or_null(prompt_type);
    return out;
}

void WorkflowCompletePayload::set_usage(const WorkflowUsage& usage) {
    llm_input_tokens = usage.llm_input_tokens;
    llm_output_tokens = usage.llm_output_tokens;
    llm_calls = usage.llm_calls;
    deepgram_audio_ms = usage.deepgram_audio_ms;
    // The counters hold this cost in dollars, so it is only converted: 0.5 dollars becomes 500000.
    llm_cost_micro_usd = to_micro_usd(usage.llm_cost_usd);
    // This cost is worked out from the audio length first, then converted the same way.
    deepgram_cost_micro_usd = to_micro_usd(deepgram_cost_usd(usage.deepgram_audio_ms));
}

Json WorkflowCompletePayload::to_json() const {
    Json out = Json::object();
    out["execution_id"] = execution_id;
    out["workflow_id"] = workflow_id;
    out["workflow_name"] = workflow_name;
    out["success"] = success;
    out["result"] = or_null(result);
    out["error"] = or_null(error);
    out["elapsed_ms"] = elapsed_ms;
    out["llm_input_tokens"] = llm_input_tokens;
    out["llm_output_tokens"] = llm_output_tokens;
    out["llm_calls"] = llm_calls;
    out["deepgram_audio_ms"] = deepgram_audio_ms;
    out["llm_cost_micro_usd"] = llm_cost_micro_usd;
    out["deepgram_cost_micro_usd"] = deepgram_cost_micro_usd;
    return out;
}

void emit_workflow_event(const framework::App& app, std::string_view event, const Json& payload) {
    // The framework writes texts with invalid UTF-8 replaced; whatever else refuses the event
    // is dropped, as the run must go on.
    try {
        (void)app.emit(event, payload);
    } catch (const std::exception&) {
    }
}

}  // namespace kelo::workflow
