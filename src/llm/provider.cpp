/*
 * Builds model requests, picks the provider from the environment and cuts JSON out of replies.
 * Selection normalises the setting, reads the matching key, then fetches the shared HTTP client,
 * and the first step that fails decides the error. The helpers keep no state of their own, so a
 * changed environment takes effect at the next call.
 */
#include "llm/provider.hpp"

#include <cstdlib>

#include "config/api_keys.hpp"
#include "llm/providers/anthropic.hpp"
#include "llm/providers/client.hpp"
#include "llm/providers/google.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::llm {

LlmRequest LlmRequest::create(std::optional<std::string> system, std::string prompt, std::uint32_t max_tokens) {
    LlmRequest request;
    request.system = std::move(system);
    request.prompt = std::move(prompt);
    request.max_tokens = max_tokens;
    return request;
}

LlmRequest LlmRequest::with_images(std::optional<std::string> system, std::string prompt,
                                   std::vector<std::string> images, std::uint32_t max_tokens) {
    LlmRequest request = create(std::move(system), std::move(prompt), max_tokens);
    request.images = std::move(images);
    return request;
}

namespace {

// Treats a variable that is unset or not valid UTF-8 as empty, so such an LLM_PROVIDER falls to
// the default. The text is copied because getenv's pointer may not survive a later change of the
// environment.
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !support::is_valid_utf8(value)) return {};
    return value;
}

}  // namespace

support::Result<std::unique_ptr<LlmProvider>, std::string> select_llm_provider() {
    // For example, " Anthropic " becomes "anthropic". The error at the end shows this normalised
    // form, not the raw setting.
    std::string choice = support::to_lower_full(support::trim_unicode_whitespace(environment_text("LLM_PROVIDER")));
    if (choice.empty()) choice = "google";
    if (choice == "anthropic") {
        auto key = config::anthropic_api_key();
        if (!key) return support::err(std::string("ANTHROPIC_API_KEY not set"));
        KELO_TRY(client, providers::shared_client());
        return std::unique_ptr<LlmProvider>(std::make_unique<providers::anthropic::AnthropicProvider>(
            std::move(*key), std::move(client), providers::anthropic_endpoint()));
    }
    if (choice == "google" || choice == "gemini") {
        auto key = config::gemini_api_key();
        if (!key) return support::err(std::string("GEMINI_API_KEY not set"));
        KELO_TRY(client, providers::shared_client());
        return std::unique_ptr<LlmProvider>(std::make_unique<providers::google::GoogleProvider>(
            std::move(*key), std::move(client), providers::gemini_endpoint()));
    }
    return support::err("Unsupported LLM_PROVIDER: " + choice);
}

std::optional<std::string_view> extract_json_block(std::string_view text) {
    constexpr std::string_view kOpening = "```json";
    constexpr std::string_view kClosing = "```";
    // A fence that is opened but not closed does not count: control falls through to the bracket
    // rules below.
    if (const auto open = text.find(kOpening); open != std::string_view::npos) {
        const auto inner = open + kOpening.size();
        if (const auto close = text.find(kClosing, inner); close != std::string_view::npos) {
            return support::trim_unicode_whitespace(text.substr(inner, close - inner));
        }
    }
    // A closing mark before the opening one is no block: the next rule is tried.
    for (const auto& [first, last] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        // In `ok {"a":1} done` the marks are at 3 and 9, so 7 characters are returned. The cut
        // does not parse anything: two separate objects come back as one piece with the text
        // between them.
        const auto begin = text.find(first);
        const auto end = text.rfind(last);
        if (begin != std::string_view::npos && end != std::string_view::npos && end > begin) {
            return text.substr(begin, end - begin + 1);
        }
    }
    return std::nullopt;
}

bool llm_debug_enabled() {
    const char* value = std::getenv("KELO_DEBUG_LLM");
    if (value == nullptr) return false;
    const std::string_view v = value;
    if (v == "1") return true;
    // There is no trimming, so " true" has five characters and is off, while "TRUE" passes the
    // letter-by-letter comparison below.
    if (v.size() != 4) return false;
    constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = v[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kTrue[i]) return false;
    }
    return true;
}

}  // namespace kelo::llm
