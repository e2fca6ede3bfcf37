// The Anthropic Messages API behind the LlmProvider interface: one POST to /v1/messages with
// one user message (the images, then the prompt), extended thinking off, and the first text
// block of the reply.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "llm/provider.hpp"

namespace kelo::llm::providers::anthropic {

inline constexpr std::string_view kProviderName = "anthropic";
inline constexpr std::string_view kModel = "claude-sonnet-4-6";
inline constexpr std::string_view kApiVersion = "2023-06-01";

// The request body, keys in the order the service documents them.
nlohmann::ordered_json request_body(const LlmRequest& request);
// The request as the log shows it: keys sorted, images replaced by their lengths, "system" null
// when there is none, no key.
nlohmann::json request_log_record(const nlohmann::ordered_json& body, const std::string& url);
// Reads a reply body; the reply text, the counts and the stop reason, or the reader's message.
struct Reply {
    std::string text;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::string> stop_reason;
};
// The reply body, the escape of half a surrogate pair read as U+FFFD (PeerJsonText).
support::Result<Reply, std::string> read_reply(std::string_view body);

double cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens);

class AnthropicProvider final : public LlmProvider {
public:
    // `endpoint` is the service's base address ("https://api.anthropic.com").
    AnthropicProvider(std::string api_key, std::shared_ptr<http::Client> client, std::string endpoint);

    runtime::Task<GenerateResult> generate(LlmRequest request) const override;
    std::string_view provider_name() const override { return kProviderName; }
    std::string_view model_name() const override { return kModel; }

private:
    std::string api_key_;
    std::shared_ptr<http::Client> client_;
    std::string url_;
};

}  // namespace kelo::llm::providers::anthropic
