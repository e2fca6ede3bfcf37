/*
 * Asks a language model which of the offered workflows a message means and turns the reply into a
 * match, no match or an error. The call passes from the built message through the provider to the
 * JSON block, which is read leniently into an IntentResponse and then narrowed by named_workflow.
 * Errors can carry a second wording without reply content, and log_text chooses between the two.
 * Unlike a failed call, a reply that names no workflow is a success holding an empty optional.
 */
#include "workflow/parser/intent.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "llm/provider.hpp"
#include "log/log.hpp"
#include "support/text.hpp"
#include "workflow/parser/log_target.hpp"
#include "workflow/parser/reply_log.hpp"

namespace kelo::workflow::parser {

// The sample puts the id-or-null placeholder inside quotes, so a model may answer with the string
// "null" as well as with a JSON null; named_workflow takes both as no match.
const std::string_view INTENT_CLASSIFIER_PROMPT = R"prompt(You are a workflow intent classifier.

Given a user message and a list of available workflows, determine which workflow (if any) the user wants to run.

Match based on the user's INTENT, not exact keywords. Users may phrase things casually, use synonyms, abbreviations, or describe what they want indirectly. Use the workflow name, description, and example triggers to understand what each workflow does, then match the user's meaning to the closest one.

If no workflow reasonably matches, return workflow_id as null. Only return a match if you are genuinely confident the user wants that action.

Return ONLY valid JSON: {"workflow_id": "the-id-or-null", "confidence": 0.0-1.0}
)prompt";

namespace {

constexpr std::uint32_t kIntentMaxOutputTokens = 128;
// Used only when the reply gives no confidence; a given number is passed on unchanged.
constexpr float kDefaultConfidence = 0.8f;

// without_reply is needed when the message contains text from the model. Left out, it marks the
// message as fit for the log in full.
ClassificationOutcome fail(std::string message, std::optional<std::string> without_reply = std::nullopt) {
    return support::err(ClassificationError{std::move(message), std::move(without_reply)});
}

// No patterns give "[]", and two give a form such as ["book visit", "new visit"].
std::string trigger_list(const std::vector<std::string>& patterns) {
    std::string out = "[";
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0) out += ", ";
        out += support::debug_quote(patterns[i]);
    }
    out += "]";
    return out;
}

// A returned id that names one of the offered workflows is ours, not reply content.
std::string id_for_log(const std::string& id, const std::vector<WorkflowSummary>& workflows) {
    const bool offered = std::any_of(workflows.begin(), workflows.end(), [&](const WorkflowSummary& w) { return w.id == id; });
    return offered ? fmt::format("\"{}\"", id) : quoted_reply_text_for_log(id);
}

}  // namespace

// workflow_id is accepted as any JSON value so that a null or a number there does not fail the
// whole reply; the type check is left to named_workflow.
support::json_read::Record<IntentResponse> IntentResponse::json_reader() {
    return support::json_read::Record<IntentResponse>("struct IntentResponse")
        .optional("workflow_id", &IntentResponse::workflow_id, support::json_read::any())
        .optional("confidence", &IntentResponse::confidence);
}

// An absent id, a JSON null, the number 7, "" and "null" all give nothing. The comparison is
// exact, so "NULL" would be returned as an id.
std::optional<std::string> IntentResponse::named_workflow() const {
    if (!workflow_id || !workflow_id->is_string()) return std::nullopt;
    const auto& id = workflow_id->get_ref<const std::string&>();
    if (id.empty() || id == "null") return std::nullopt;
    return id;
}

std::string ClassificationError::log_text() const {
    if (!message_without_reply || llm::llm_debug_enabled()) return message;
    // The dereference is valid because the condition above has already returned when there is no
    // second wording.
    return *message_without_reply;
}

std::string intent_user_message(std::string_view input, const std::vector<WorkflowSummary>& workflows) {
    std::string out = fmt::format("User message: \"{}\"\n\nAvailable workflows:\n", input);
    for (const WorkflowSummary& w : workflows) {
        out += fmt::format("- id: \"{}\", name: \"{}\", description: \"{}\", example_triggers: {}\n", w.id, w.name,
                           w.description, trigger_list(w.trigger_patterns));
    }
    out += "\nWhich workflow should be triggered? Respond with JSON only.";
    return out;
}

// Both arguments are owned by the coroutine frame, as workflows is read again after the wait, when
// the matched id is logged.
runtime::Task<ClassificationOutcome> classify_intent(std::string input, std::vector<WorkflowSummary> workflows) {
    auto provider = llm::select_llm_provider();
    if (!provider) co_return fail(fmt::format("LLM Client could not be created: {}", provider.error()));

    std::string message = intent_user_message(input, workflows);
    log::info(kTarget, "[IntentLLM] Classifying ({} chars input)", input.size());
    log::debug(kTarget, "[IntentLLM] Prompt ({} chars)", message.size());
    llm::LlmRequest request = llm::LlmRequest::create(std::string(INTENT_CLASSIFIER_PROMPT), std::move(message), kIntentMaxOutputTokens);

    auto call = (*provider)->generate(std::move(request));
    llm::GenerateResult reply = co_await std::move(call);
    // Released only after the wait, because the running call belongs to this provider.
    provider->reset();
    if (!reply) co_return fail(std::move(reply).error());

    log::debug(kTarget, "[IntentLLM] tokens: in={}, out={}", reply->input_tokens, reply->output_tokens);
    log::info(kTarget, "[IntentLLM] Raw response length={} chars", reply->text.size());
    log::debug(kTarget, "[IntentLLM] Raw response: {}", reply_text_for_log(reply->text));

    const std::optional<std::string_view> block = llm::extract_json_block(reply->text);
    if (!block) co_return fail("No JSON found in LLM response");

    auto parsed = support::json_read::read_text(*block, IntentResponse::json_reader());
    if (!parsed) {
        // Both the parser's reason and the block may repeat what the model wrote, so the second
        // wording gives only their sizes: a 30-byte reason and a 45-byte block become "<30 bytes>
        // (raw: <45 bytes>)".
        const std::string reason = parsed.error().text();
        co_return fail(fmt::format("Failed to parse intent JSON: {} (raw: {})", reason, *block),
                       fmt::format("Failed to parse intent JSON: <{} bytes> (raw: <{} bytes>)", reason.size(), block->size()));
    }

    std::optional<std::string> id = parsed->named_workflow();
    if (!id) {
        log::info(kTarget, "[IntentLLM] No workflow matched");
        co_return std::optional<IntentMatch>();
    }
    // A reply of {"workflow_id": "book"} therefore matches "book" with 0.8.
    const float confidence = parsed->confidence.value_or(kDefaultConfidence);
    log::info(kTarget, "[IntentLLM] Matched: workflow_id={} confidence={}", id_for_log(*id, workflows), confidence);
    // The id is moved out only now, after the log line has used it. Whether it is among the
    // offered workflows affects just its form in the log; the match is returned either way, so a
    // caller must look the id up.
    co_return std::optional<IntentMatch>(IntentMatch{std::move(*id), confidence});
}

}  // namespace kelo::workflow::parser
