/*
 * Gets variable values from a typed command by asking a language model, with a keyword search of
 * the same text as the substitute. The model path builds a message from the command and the
 * declared variables, waits for the reply, cuts the JSON block out of it and reads that as a map
 * of strings. The fallbacks return the keyword result as a success, so a caller cannot tell from
 * the value which path produced it; only the log shows that.
 */
#include "workflow/parser/extraction.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/provider.hpp"
#include "log/log.hpp"
#include "support/json.hpp"
#include "support/json_reader.hpp"
#include "support/text.hpp"
#include "workflow/parser/log_target.hpp"
#include "workflow/parser/lowered_text.hpp"
#include "workflow/parser/reply_log.hpp"

namespace kelo::workflow::parser {

// Rule 1 lists the same four words as kConnectingWords, which keeps the model and the heuristic
// alike in what they strip. The empty object the prompt allows is a valid reply: it reads as an
// empty map and does not trigger the fallback.
const std::string_view VARIABLE_EXTRACTION_PROMPT = R"prompt(You are a variable extraction assistant. Extract specific values from natural language commands.

Given a user command and a list of required variables, extract only the actual values, removing any connecting words like "called", "named", "with", etc.

## Examples:

Command: "search patient called rilo doe"
Variables: [{"name": "search_query", "description": "Patient name to search for"}]
Response: {"search_query": "rilo doe"}

Command: "add patient named Vela Smith"
Variables: [{"name": "patient_name", "description": "Patient's full name"}]
Response: {"patient_name": "Vela Smith"}

Command: "search patient rilo"
Variables: [{"name": "search_query", "description": "Patient name to search for"}]
Response: {"search_query": "rilo"}

Command: "add patient"
Variables: [{"name": "patient_name", "description": "Patient's full name", "required": true}]
Response: {} (empty - variable is missing)

## Rules:
1. Extract ONLY the actual value, remove connecting words ("called", "named", "with", "for", etc.)
2. If a variable is mentioned but no value is provided, don't include it in the response
3. Return empty object {} if no variables can be extracted
4. Always return valid JSON
5. Preserve the exact capitalization/spelling of the extracted value
)prompt";

namespace {

constexpr std::uint32_t kExtractionMaxOutputTokens = 256;

// The order is a priority, not a position in the text. In "look for patient called Ann" the word
// "called" is tried first and gives "Ann", although "for" stands earlier.
constexpr std::array<std::string_view, 4> kConnectingWords = {"called", "named", "with", "for"};
constexpr std::array<std::string_view, 3> kCommandPrefixes = {"search patient", "add patient", "find patient"};

// The typed text after the first occurrence of the first word that has something after it.
template <std::size_t N>
std::optional<std::string> value_after_first(const LoweredText& lowered, const std::array<std::string_view, N>& words) {
    // Only the first occurrence of each word is looked at; if nothing but whitespace follows it,
    // the search goes on with the next word. "Search Patient Rilo Doe" has no connecting word, so
    // the prefix "search patient" matches at 0 and the text after its 14 characters, trimmed, is
    // "Rilo Doe".
    for (std::string_view word : words) {
        const std::size_t at = lowered.text().find(word);
        if (at == std::string::npos) continue;
        // The match is made in the lowered text but the value is taken from the source, so the
        // operator's capitals survive.
        const std::string_view value = support::trim_unicode_whitespace(lowered.source_after(at + word.size()));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// {"key": "value", ...}, the form the debug line shows a map in.
std::string debug_form(const ExtractedVariables& values) {
    std::string out = "{";
    for (const auto& [name, value] : values) {
        // A size above 1 means that an entry already follows the opening brace, so a separator is
        // due.
        if (out.size() > 1) out += ", ";
        out += support::debug_quote(name) + ": " + support::debug_quote(value);
    }
    return out + "}";
}

}  // namespace

std::string extraction_user_message(std::string_view text, const std::vector<WorkflowVariable>& variables) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const WorkflowVariable& variable : variables) list.push_back(variable.to_json());
    return fmt::format(
        "User command: {}\n\nRequired variables:\n{}\n\nExtract the variable values from the command. Remove connecting "
        "words like 'called', 'named', 'with', etc. Return only the actual values.\n\nRespond with JSON object with "
        "variable names as keys and extracted values as strings.",
        text, support::dump_compact(list));
}

// The parameters are taken by value because they live in the coroutine frame across the wait; the
// fallbacks after the call still read text and variables.
runtime::Task<support::Result<ExtractedVariables, std::string>> extract_variables(std::string text,
                                                                                 std::vector<WorkflowVariable> variables) {
    auto provider = llm::select_llm_provider();
    if (!provider) {
        log::warn(kTarget, "LLM Client could not be created, falling back to simple extraction");
        co_return simple_extract_variables(text, variables);
    }
    llm::LlmRequest request = llm::LlmRequest::create(std::string(VARIABLE_EXTRACTION_PROMPT),
                                                      extraction_user_message(text, variables), kExtractionMaxOutputTokens);
    auto call = (*provider)->generate(std::move(request));
    llm::GenerateResult reply = co_await std::move(call);
    // The provider has to outlive the awaited call, so it is released only once the reply is in,
    // and before the reply is parsed.
    provider->reset();
    if (!reply) {
        log::warn(kTarget, "API request failed: {}, falling back to simple extraction", reply.error());
        co_return simple_extract_variables(text, variables);
    }
    log::debug(kTarget, "[VariableExtraction] tokens: in={}, out={}", reply->input_tokens, reply->output_tokens);

    const std::optional<std::string_view> block = llm::extract_json_block(reply->text);
    if (!block) co_return support::err(std::string("No JSON found in response"));

    // The block is read as a whole: if it fails, nothing from it is kept or merged with the
    // keyword result.
    auto values = support::json_read::read_text(*block, support::json_read::map(support::json_read::string()));
    if (!values) {
        // The parser's message can quote the reply, which may hold patient data, so it passes
        // through reply_text_for_log first.
        log::warn(kTarget, "Failed to parse JSON: {}, falling back to simple extraction",
                  reply_text_for_log(values.error().text()));
        co_return simple_extract_variables(text, variables);
    }
    log::debug(kTarget, "LLM extracted variables: {}", debug_form(*values));
    co_return std::move(values).value();
}

ExtractedVariables simple_extract_variables(std::string_view text, const std::vector<WorkflowVariable>& variables) {
    const LoweredText lowered(text);
    ExtractedVariables values;
    for (const WorkflowVariable& variable : variables) {
        // A repeated name is skipped, since the search depends only on the text and would find the
        // same value again. For the same reason two different required variables both receive
        // "Rilo Doe" from "search patient called Rilo Doe".
        if (!variable.required || values.contains(variable.name)) continue;
        std::optional<std::string> value = value_after_first(lowered, kConnectingWords);
        if (!value) value = value_after_first(lowered, kCommandPrefixes);
        // A variable without a match is left out rather than stored empty, so every value in the
        // map is non-empty.
        if (value) values.emplace(variable.name, std::move(*value));
    }
    return values;
}

}  // namespace kelo::workflow::parser
