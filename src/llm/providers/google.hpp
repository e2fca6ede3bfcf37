// Gemini on Vertex AI behind the LlmProvider interface: one POST to the model's
// generateContent with the key in the query, and the first text part of the first candidate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "llm/provider.hpp"
#include "llm/providers/gemini_records.hpp"

namespace kelo::llm::providers::google {

inline constexpr std::string_view kProviderName = "google";
inline constexpr std::string_view kModel = "gemini-2.5-pro";
inline constexpr std::string_view kModelsPath = "/v1/publishers/google/models";

// One inline PNG part per image, in order.
std::vector<GeminiPart> image_parts(const std::vector<std::string>& images);
// The text of the first text part, or nothing.
std::optional<std::string> first_text_part(std::vector<GeminiPart> parts);
support::Result<std::string, std::string> require_text(std::optional<std::string> text);

// The request body of a call: the caller's generation configuration where it reads, else
// {"maxOutputTokens": max_tokens}.
GeminiRequest request_body(LlmRequest request);
// The request as the log shows it: keys sorted, image data replaced by its length, no key.
nlohmann::json request_log_record(const GeminiRequest& body, const std::string& models_url);

double cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens);

class GoogleProvider final : public LlmProvider {
public:
    // `endpoint` is the service's base address ("https://aiplatform.googleapis.com").
    GoogleProvider(std::string api_key, std::shared_ptr<http::Client> client, std::string endpoint);

    runtime::Task<GenerateResult> generate(LlmRequest request) const override;
    std::string_view provider_name() const override { return kProviderName; }
    std::string_view model_name() const override { return kModel; }

private:
    std::string api_key_;
    std::string encoded_key_;
    std::shared_ptr<http::Client> client_;
    std::string method_url_;  // ".../models/gemini-2.5-pro:generateContent", no query
};

}  // namespace kelo::llm::providers::google
