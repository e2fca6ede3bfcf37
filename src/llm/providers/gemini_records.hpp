// The JSON records exchanged with Gemini's generateContent: the request body written, the
// reply read strictly, and the generation configuration a caller hands over as a JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"

namespace kelo::llm::providers::google {

struct GeminiBlob {
    std::string mime_type;
    std::string data;
};

struct GeminiTextPart {
    std::string text;
};
struct GeminiInlineDataPart {
    GeminiBlob inline_data;
};
// Told apart by their keys alone: a part with a "text" text is a text part.
using GeminiPart = std::variant<GeminiTextPart, GeminiInlineDataPart>;

struct GeminiContent {
    std::string role;
    std::vector<GeminiPart> parts;
};

struct GeminiThinkingConfig {
    std::string thinking_level;
};

struct GeminiGenerationConfig {
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<std::string> response_mime_type;
    std::optional<nlohmann::json> response_schema;
    std::optional<nlohmann::json> response_json_schema;
    std::optional<GeminiThinkingConfig> thinking_config;
};

struct GeminiRequest {
    std::vector<GeminiContent> contents;
    std::optional<nlohmann::json> tools;
    std::optional<nlohmann::json> tool_config;
    std::optional<nlohmann::json> safety_settings;
    std::optional<GeminiContent> system_instruction;
    std::optional<GeminiGenerationConfig> generation_config;
    std::optional<std::string> cached_content;
};

struct GeminiUsageMetadata {
    std::uint32_t prompt_token_count = 0;
    std::uint32_t candidates_token_count = 0;
    std::uint32_t total_token_count = 0;
};

struct GeminiCandidate {
    GeminiContent content;
    std::optional<std::string> finish_reason;
};

struct GeminiResponse {
    std::optional<std::vector<GeminiCandidate>> candidates;
    std::optional<GeminiUsageMetadata> usage_metadata;
};

// Written in declared key order; free-form values with their keys sorted.
nlohmann::ordered_json to_json(const GeminiRequest& request);
nlohmann::ordered_json to_json(const GeminiGenerationConfig& config);

// Read strictly; the reader's message on failure. The reply text's escapes of half a surrogate
// pair read as U+FFFD (PeerJsonText).
support::json_read::ReadResult<GeminiGenerationConfig> read_generation_config(const nlohmann::json& value);
support::json_read::ReadResult<GeminiResponse> read_response(std::string_view text);

}  // namespace kelo::llm::providers::google
