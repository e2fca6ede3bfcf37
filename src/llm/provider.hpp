// The program's one narrow interface to a large language model: one request in, one reply out.
//
//   auto provider = llm::select_llm_provider();          // reads LLM_PROVIDER and the key
//   if (!provider) return fail(provider.error());
//   auto request = llm::LlmRequest::create(system, prompt, 32768);
//   auto reply = co_await (*provider)->generate(std::move(request));
//   if (!reply) return fail(reply.error());              // a whole message, ready to show
//   use(reply->text, reply->cost_usd, reply->input_tokens, reply->output_tokens);
//
// Each call is one HTTPS request without retries, streaming or conversation state; what the
// reply means and what its cost is booked against is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::llm {

// The provider-neutral request. The Anthropic provider reads only prompt, images, system and
// max_tokens; the Gemini extras are passed on unchanged by the Google provider.
struct LlmRequest {
    std::string prompt;
    // Screenshots, each the standard Base64 text of a PNG file (no data-URL prefix), sent
    // ahead of the prompt in list order.
    std::vector<std::string> images;
    std::optional<std::string> system;
    std::optional<std::string> cached_content;
    std::optional<nlohmann::json> tools;
    std::optional<nlohmann::json> tool_config;
    std::optional<nlohmann::json> safety_settings;
    // Generation settings in the Gemini form (maxOutputTokens, responseMimeType,
    // responseJsonSchema, ...); replaces the plain output-token limit where it can be read.
    std::optional<nlohmann::json> generation_config;
    std::uint32_t max_tokens = 0;

    // A request without images or extras.
    static LlmRequest create(std::optional<std::string> system, std::string prompt, std::uint32_t max_tokens);
    static LlmRequest with_images(std::optional<std::string> system, std::string prompt,
                                  std::vector<std::string> images, std::uint32_t max_tokens);
};

struct LlmResponse {
    std::string text;
    double cost_usd = 0.0;  // computed by the provider from the token counts
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

using GenerateResult = support::Result<LlmResponse, std::string>;

class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    // One request to the model service; the error is a whole message ("API error: ...").
    // Several calls may run at once on one provider object.
    virtual runtime::Task<GenerateResult> generate(LlmRequest request) const = 0;
    // "google" or "anthropic".
    virtual std::string_view provider_name() const = 0;
    // The model every call of this provider uses.
    virtual std::string_view model_name() const = 0;
};

// A new provider chosen by LLM_PROVIDER (trimmed, lower-cased; unset or empty means google),
// with its key, on the HTTP client every model call shares (providers::shared_client); or
// "ANTHROPIC_API_KEY not set", "GEMINI_API_KEY not set", "Unsupported LLM_PROVIDER: {}". Nothing
// else is cached: the choice, the key and the endpoint are read anew at each call.
support::Result<std::unique_ptr<LlmProvider>, std::string> select_llm_provider();

// The JSON text of a model reply, as a view into `text`: the trimmed inside of the first
// ```json fenced block, else the first "{" through the last "}", else the first "[" through
// the last "]"; nothing when none of these is there. The object rule comes first, so an
// unfenced array of objects is cut to its objects: a caller that takes any JSON value tries
// the whole reply before the cut.
std::optional<std::string_view> extract_json_block(std::string_view text);

// Whether KELO_DEBUG_LLM is on ("1", or "true" in any letter case), read anew at each call.
// While it is off, no log line at info level or above carries prompt, reply or extracted text.
bool llm_debug_enabled();

}  // namespace kelo::llm
