/*
 * Sends an LlmRequest to Gemini as one POST and turns the answer into text, token counts and a
 * price. GoogleProvider::generate drives the steps: request_body builds the record, a masked copy
 * may be logged, the client sends it, and the reply must pass the status, parse, candidate and
 * text checks in that order, the first failure ending the call with its error text. The key joins
 * the URL only when the POST is built, so the method URL can be logged. Prompt and reply texts
 * reach the log only while llm_debug_enabled() holds.
 */
#include "llm/providers/google.hpp"

#include <fmt/format.h>

#include "llm/providers/client.hpp"
#include "log/log.hpp"
#include "support/json.hpp"
#include "support/secrets.hpp"
#include "support/url.hpp"

namespace kelo::llm::providers::google {

namespace {

constexpr std::string_view kTarget = "kelo_lib::llm::providers::google";

GeminiGenerationConfig default_config(std::uint32_t max_tokens) {
    GeminiGenerationConfig config;
    config.max_output_tokens = max_tokens;
    return config;
}

void log_outgoing_request(const GeminiRequest& body, const std::string& method_url) {
    if (llm_debug_enabled()) {
        // dump throws on strings that are not valid UTF-8. Catching it here keeps a failed log
        // line from ending the model call.
        try {
            const std::string pretty = request_log_record(body, method_url).dump(2);
            log::info(kTarget, "[LLM Google] Outgoing request:\n{}", pretty);
        } catch (const nlohmann::json::exception& e) {
            log::warn(kTarget, "[LLM Google] Failed to serialize request for log: {}", e.what());
        }
        return;
    }
    // event() checks the level too; asking first saves building the field list when nobody
    // listens.
    if (!log::enabled(log::Level::Debug, kTarget)) return;
    log::event(log::Level::Debug, kTarget, "[LLM Google] Outgoing request (body omitted)", {{"model", std::string(kModel)}});
}

}  // namespace

std::vector<GeminiPart> image_parts(const std::vector<std::string>& images) {
    std::vector<GeminiPart> parts;
    parts.reserve(images.size());
    // The strings go into "data" unchanged, so they must already be base64. They are copied, which
    // leaves the request's images intact.
    for (const std::string& image : images) parts.emplace_back(GeminiInlineDataPart{GeminiBlob{"image/png", image}});
    return parts;
}

// Taken by value so the text can be moved out. Other parts are skipped: an image, "a" and "b" give
// "a". An empty first text part still counts and gives "", not nullopt.
std::optional<std::string> first_text_part(std::vector<GeminiPart> parts) {
    for (GeminiPart& part : parts) {
        if (auto* text = std::get_if<GeminiTextPart>(&part)) return std::move(text->text);
    }
    return std::nullopt;
}

support::Result<std::string, std::string> require_text(std::optional<std::string> text) {
    // Only a missing text is an error; an empty one passes as a valid reply.
    if (!text) return support::err(std::string("No text content in response"));
    return std::move(*text);
}

GeminiRequest request_body(LlmRequest request) {
    std::vector<GeminiPart> parts = image_parts(request.images);
    parts.emplace_back(GeminiTextPart{std::move(request.prompt)});

    GeminiRequest body;
    body.contents.push_back(GeminiContent{"user", std::move(parts)});
    body.tools = std::move(request.tools);
    body.tool_config = std::move(request.tool_config);
    body.safety_settings = std::move(request.safety_settings);
    // The system text travels in its own field instead of among the contents. The content writer
    // puts out a role in any case, so it is given "user" as well.
    if (request.system) body.system_instruction = GeminiContent{"user", {GeminiTextPart{std::move(*request.system)}}};
    if (!request.generation_config) {
        body.generation_config = default_config(request.max_tokens);
    } else {
        // A configuration that reads replaces the default as a whole, with no merging:
        // {"temperature": 0.2} sends no "maxOutputTokens", whatever max_tokens says. One that does
        // not read, such as {"topK": "x"}, is no error and gives way to the default.
        auto config = read_generation_config(*request.generation_config);
        body.generation_config = config ? std::move(config).value() : default_config(request.max_tokens);
    }
    body.cached_content = std::move(request.cached_content);
    return body;
}

nlohmann::json request_log_record(const GeminiRequest& body, const std::string& models_url) {
    // Masking works on a copy because the caller still sends the original. The length shown is
    // that of the base64 text, not of the decoded image.
    GeminiRequest masked = body;
    for (GeminiContent& content : masked.contents) {
        for (GeminiPart& part : content.parts) {
            if (auto* image = std::get_if<GeminiInlineDataPart>(&part)) {
                image->inline_data.data = fmt::format("<{} bytes base64 omitted>", image->inline_data.data.size());
            }
        }
    }
    nlohmann::json record;
    record["google_api_url"] = models_url;
    record["model"] = kModel;
    record["request"] = support::sorted(to_json(masked));
    return record;
}

double cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens) {
    // Priced per million tokens, 1.25 for input and 10 for output: 2000 in and 500 out give (2500
    // + 5000) / 1,000,000 = 0.0075.
    return (static_cast<double>(input_tokens) * 1.25 + static_cast<double>(output_tokens) * 10.0) / 1'000'000.0;
}

// encoded_key_ is computed from api_key_, so api_key_ must stay declared before it in the class.
// The endpoint must not end in "/", because kModelsPath starts with one; gemini_endpoint() strips
// it.
GoogleProvider::GoogleProvider(std::string api_key, std::shared_ptr<http::Client> client, std::string endpoint)
    : api_key_(std::move(api_key)),
      encoded_key_(support::url::form_urlencode(api_key_)),
      client_(std::move(client)),
      method_url_(fmt::format("{}{}/{}:generateContent", endpoint, kModelsPath, kModel)) {
    // The key rides in the request's query, which an echoing service or proxy hands back.
    support::hold_secret(support::Secret::GeminiKey, api_key_);
}

runtime::Task<GenerateResult> GoogleProvider::generate(LlmRequest request) const {
    const GeminiRequest body = request_body(std::move(request));
    log_outgoing_request(body, method_url_);

    http::Request post;
    post.method = "POST";
    post.url = method_url_ + "?key=" + encoded_key_;
    post.headers = {{"content-type", "application/json"}};
    post.body = support::dump_compact(to_json(body));
    // Rides the shared client's pooled connections; sent once more only when a pooled
    // connection fails before any byte of the answer (the service only answers it).
    post.repeatable = true;
    auto response = co_await client_->send(std::move(post));
    if (!response) {
        const std::string& reason = response.error().message;
        if (response.error().kind == http::ErrorKind::Body) co_return support::err(failure("Failed to read response body: ", reason));
        co_return support::err(failure("HTTP request failed: ", reason));
    }
    // Checked before parsing, as a failed status need not carry a reply record. A redirect status
    // such as 302 counts as a failure here.
    if (response->status < 200 || response->status > 299) co_return support::err(api_error(response->body));

    const std::string& text = response->body;
    // The raw reply carries clinical content: in full only while debugging.
    if (llm_debug_enabled()) {
        log::info(kTarget, "[LLM Google] Raw API response (exact, {} bytes):\n{}", text.size(), text);
    } else {
        log::info(kTarget, "[LLM Google] Raw API response ({} bytes, body omitted)", text.size());
    }
    auto parsed = read_response(text);
    if (!parsed) co_return support::err(failure("Failed to parse response: ", parsed.error().text()));
    if (!parsed->candidates) co_return support::err(std::string("No candidates in response"));
    // Must come before front(), which is undefined on an empty vector.
    if (parsed->candidates->empty()) co_return support::err(std::string("Empty candidates list"));
    GeminiCandidate& candidate = parsed->candidates->front();
    // Only the parts are moved out of the candidate; its finish_reason is still read below.
    KELO_CO_TRY(reply_text, require_text(first_text_part(std::move(candidate.content.parts))));

    // A reply without usage data is accepted: both counts become 0, and so does the cost.
    const std::uint32_t input = parsed->usage_metadata ? parsed->usage_metadata->prompt_token_count : 0;
    const std::uint32_t output = parsed->usage_metadata ? parsed->usage_metadata->candidates_token_count : 0;
    log::info(kTarget, "[LLM Google] tokens: in={}, out={}, finish_reason={}", input, output,
              debug_option(candidate.finish_reason));
    if (llm_debug_enabled()) {
        log::info(kTarget, "[LLM Google] Response ({} chars):\n{}", reply_text.size(), reply_text);
    } else {
        log::debug(kTarget, "[LLM Google] Response length={} chars (body omitted)", reply_text.size());
    }
    // Only a warning: the shortened text is still returned as a success. A missing finish reason
    // compares unequal and passes quietly.
    if (candidate.finish_reason == "MAX_TOKENS") {
        log::warn(kTarget, "[LLM Google] Response was TRUNCATED (hit max_tokens). Output may be incomplete.");
    }
    co_return LlmResponse{std::move(reply_text), cost_usd(input, output), input, output};
}

}  // namespace kelo::llm::providers::google
