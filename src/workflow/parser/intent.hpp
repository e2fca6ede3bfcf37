// Intent classification: a language model chooses among the known workflows for a text of the
// operator ("I want to chart perio"). The caller falls back to the keyword matcher whenever this
// gives no usable answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"
#include "workflow/summary.hpp"

namespace kelo::workflow::parser {

// The system text of the classification: 9 lines, 680 bytes.
extern const std::string_view INTENT_CLASSIFIER_PROMPT;

// The model's classification reply: an object with these two keys (others ignored, a repeated
// one refused) or an array of exactly these two values in this order.
struct IntentResponse {
    std::optional<nlohmann::json> workflow_id;  // any JSON value; absent or null: none
    std::optional<float> confidence;

    static support::json_read::Record<IntentResponse> json_reader();

    // The id when it is a JSON string that is neither empty nor "null"; anything else (a
    // number, true, "") names no workflow.
    std::optional<std::string> named_workflow() const;
};

struct IntentMatch {
    std::string workflow_id;
    float confidence = 0.0f;  // the reply's, 0.8 when it gave none; never clamped
};

// Why the classification gave no answer. `message` is the whole text; where it quotes the
// model's reply, `log_text()` shows that part only while KELO_DEBUG_LLM is on.
struct ClassificationError {
    std::string message;
    std::optional<std::string> message_without_reply;

    std::string log_text() const;
};

// A match, or nothing when the model says no workflow fits.
using ClassificationOutcome = support::Result<std::optional<IntentMatch>, ClassificationError>;

// The user message: the input in double quotes, one line per workflow with its id, name,
// description and trigger patterns, and the question.
std::string intent_user_message(std::string_view input, const std::vector<WorkflowSummary>& workflows);

// One model call with a provider selected for it (at most 128 output tokens). Records no cost.
runtime::Task<ClassificationOutcome> classify_intent(std::string input, std::vector<WorkflowSummary> workflows);

}  // namespace kelo::workflow::parser
