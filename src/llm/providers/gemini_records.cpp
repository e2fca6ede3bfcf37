/*
 * Turns the Gemini structs into JSON and JSON back into the structs. Reading is built bottom-up:
 * the blob reader goes into the content reader, that one into the candidate, and the candidate
 * into the response. The readers live in function-local statics, built on first use and shared by
 * later calls. Writing runs top-down, from the request to its contents and configuration, and an
 * optional field without a value leaves no key behind.
 */
#include "llm/providers/gemini_records.hpp"

#include "support/json.hpp"
#include "support/json_syntax.hpp"

namespace kelo::llm::providers::google {

namespace jr = support::json_read;

namespace {

const jr::Reader<GeminiBlob>& blob_reader() {
    static const auto reader = jr::as_reader(jr::Record<GeminiBlob>("struct GeminiBlob")
                                                 .required("mimeType", &GeminiBlob::mime_type)
                                                 .required("data", &GeminiBlob::data));
    return reader;
}

const jr::Reader<GeminiContent>& content_reader() {
    // The part readers are needed only while this one is built, so a lambda run once holds them.
    // C++ lets one thread initialise the static while others wait. blob_reader() is called during
    // that step, so its static is complete before this one and destroyed after it.
    static const jr::Reader<GeminiContent> reader = [] {
        const auto text = jr::Record<GeminiTextPart>("struct variant GeminiPart::Text").required("text", &GeminiTextPart::text);
        const auto inline_data = jr::Record<GeminiInlineDataPart>("struct variant GeminiPart::InlineData")
                                     .required("inlineData", &GeminiInlineDataPart::inline_data, blob_reader());
        // The order decides: text is tried before inline data, so a part carrying both keys reads
        // as text. A part with neither, say only "functionCall", is refused with this message.
        const auto part = jr::untagged<GeminiPart>("data did not match any variant of untagged enum GeminiPart", text, inline_data);
        return jr::as_reader(jr::Record<GeminiContent>("struct GeminiContent")
                                 .required("role", &GeminiContent::role)
                                 .required("parts", &GeminiContent::parts, jr::list(part)));
    }();
    return reader;
}

// All the top-level keys are optional, so {} reads as a configuration with nothing set.
// "thinkingLevel" is required once "thinkingConfig" is present, so {"thinkingConfig": {}} fails
// the read.
const jr::Reader<GeminiGenerationConfig>& generation_config_reader() {
    static const jr::Reader<GeminiGenerationConfig> reader = [] {
        using C = GeminiGenerationConfig;
        const auto thinking = jr::Record<GeminiThinkingConfig>("struct GeminiThinkingConfig")
                                  .required("thinkingLevel", &GeminiThinkingConfig::thinking_level);
        return jr::as_reader(jr::Record<C>("struct GeminiGenerationConfig")
                                 .optional("maxOutputTokens", &C::max_output_tokens)
                                 .optional("temperature", &C::temperature)
                                 .optional("topP", &C::top_p)
                                 .optional("topK", &C::top_k)
                                 .optional("responseMimeType", &C::response_mime_type)
                                 .optional("responseSchema", &C::response_schema)
                                 .optional("responseJsonSchema", &C::response_json_schema)
                                 .optional("thinkingConfig", &C::thinking_config, thinking));
    }();
    return reader;
}

// Both top-level keys are optional here, which leaves it to GoogleProvider::generate to report
// missing candidates in its own words. Inside them the rules are stricter: a candidate needs its
// content, and a usage record needs all three counts.
const jr::Reader<GeminiResponse>& response_reader() {
    static const jr::Reader<GeminiResponse> reader = [] {
        const auto usage = jr::Record<GeminiUsageMetadata>("struct GeminiUsageMetadata")
                               .required("promptTokenCount", &GeminiUsageMetadata::prompt_token_count)
                               .required("candidatesTokenCount", &GeminiUsageMetadata::candidates_token_count)
                               .required("totalTokenCount", &GeminiUsageMetadata::total_token_count);
        const auto candidate = jr::Record<GeminiCandidate>("struct GeminiCandidate")
                                   .required("content", &GeminiCandidate::content, content_reader())
                                   .optional("finishReason", &GeminiCandidate::finish_reason);
        return jr::as_reader(jr::Record<GeminiResponse>("struct GeminiResponse")
                                 .optional("candidates", &GeminiResponse::candidates, jr::list(candidate))
                                 .optional("usageMetadata", &GeminiResponse::usage_metadata, usage));
    }();
    return reader;
}

nlohmann::ordered_json to_json(const GeminiPart& part) {
    nlohmann::ordered_json out;
    if (const auto* text = std::get_if<GeminiTextPart>(&part)) {
        out["text"] = text->text;
    } else {
        // std::get cannot miss here while the variant has just two alternatives. With a third one
        // added, this branch would throw std::bad_variant_access for it.
        const GeminiBlob& blob = std::get<GeminiInlineDataPart>(part).inline_data;
        nlohmann::ordered_json data;
        data["mimeType"] = blob.mime_type;
        data["data"] = blob.data;
        out["inlineData"] = std::move(data);
    }
    return out;
}

nlohmann::ordered_json to_json(const GeminiContent& content) {
    nlohmann::ordered_json out;
    out["role"] = content.role;
    // Set before the loop so that a content without parts is written with "parts": [] rather than
    // without the key.
    out["parts"] = nlohmann::ordered_json::array();
    for (const GeminiPart& part : content.parts) out["parts"].push_back(to_json(part));
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const GeminiGenerationConfig& config) {
    // A default-made nlohmann value is null; starting from an object makes a configuration with
    // nothing set come out as {}.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (config.max_output_tokens) out["maxOutputTokens"] = *config.max_output_tokens;
    // nlohmann stores fractions as double, and 0.2f simply widened to double would print as
    // 0.20000000298023224, hence f32_json for both float fields.
    if (config.temperature) out["temperature"] = support::f32_json(*config.temperature);
    if (config.top_p) out["topP"] = support::f32_json(*config.top_p);
    if (config.top_k) out["topK"] = *config.top_k;
    if (config.response_mime_type) out["responseMimeType"] = *config.response_mime_type;
    // The schema is held as nlohmann::json, which keeps object keys sorted, so the order the
    // caller wrote them in is already gone at this point.
    if (config.response_schema) out["responseSchema"] = support::to_ordered(*config.response_schema);
    if (config.response_json_schema) out["responseJsonSchema"] = support::to_ordered(*config.response_json_schema);
    // The double braces matter: a list of pairs that start with a string becomes an object,
    // {"thinkingLevel": "low"}, while a single pair of braces would give the array
    // ["thinkingLevel", "low"].
    if (config.thinking_config) out["thinkingConfig"] = {{"thinkingLevel", config.thinking_config->thinking_level}};
    return out;
}

// The statements' order is the key order of the body, since ordered_json keeps insertion order.
// "contents" is written even when empty.
nlohmann::ordered_json to_json(const GeminiRequest& request) {
    nlohmann::ordered_json out;
    out["contents"] = nlohmann::ordered_json::array();
    for (const GeminiContent& content : request.contents) out["contents"].push_back(to_json(content));
    if (request.tools) out["tools"] = support::to_ordered(*request.tools);
    if (request.tool_config) out["toolConfig"] = support::to_ordered(*request.tool_config);
    if (request.safety_settings) out["safetySettings"] = support::to_ordered(*request.safety_settings);
    if (request.system_instruction) out["systemInstruction"] = to_json(*request.system_instruction);
    if (request.generation_config) out["generationConfig"] = to_json(*request.generation_config);
    if (request.cached_content) out["cachedContent"] = *request.cached_content;
    return out;
}

jr::ReadResult<GeminiGenerationConfig> read_generation_config(const nlohmann::json& value) {
    return jr::read_value(value, generation_config_reader());
}

jr::ReadResult<GeminiResponse> read_response(std::string_view text) {
    // Named so that it outlives the read of its text. The records own their strings, so the result
    // does not depend on it or on the caller's buffer afterwards.
    const jr::PeerJsonText peer(text);
    return jr::read_text(peer.text(), response_reader());
}

}  // namespace kelo::llm::providers::google
