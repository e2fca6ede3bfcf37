/*
 * Sends one request to Anthropic's Messages API and turns the answer into text, token counts and a
 * cost. The provider builds the JSON body, logs it as far as the debug switch allows, posts it,
 * and passes a 2xx answer to the strict reader; every other path ends in an error message. The
 * key, client and URL are set in the constructor and only read afterwards, so concurrent calls
 * share no changing state of the provider's own.
 */
#include "llm/providers/anthropic.hpp"

#include <fmt/format.h>

#include "llm/providers/client.hpp"
#include "log/log.hpp"
#include "support/json.hpp"
#include "support/json_reader.hpp"
#include "support/json_syntax.hpp"
#include "support/secrets.hpp"

namespace kelo::llm::providers::anthropic {

namespace {

constexpr std::string_view kTarget = "kelo_lib::llm::providers::anthropic";

struct TextBlock {
    std::string text;
};

struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

struct ClaudeResponse {
    std::string id;
    std::string model;
    std::vector<TextBlock> content;
    std::optional<std::string> stop_reason;
    Usage usage;
};

// Describes the expected answer once, as a function-local static: the first call builds the reader
// and later calls, from any thread, reuse it. stop_reason is the one optional field.
const support::json_read::Reader<ClaudeResponse>& response_reader() {
    namespace jr = support::json_read;
    static const jr::Reader<ClaudeResponse> reader = [] {
        const auto text_block = jr::Record<TextBlock>("struct variant ClaudeResponseContent::Text").required("text", &TextBlock::text);
        const auto content = jr::TaggedUnion<TextBlock>("internally tagged enum ClaudeResponseContent").variant("text", text_block);
        const auto usage = jr::Record<Usage>("struct ClaudeUsage")
                               .required("input_tokens", &Usage::input_tokens)
                               .required("output_tokens", &Usage::output_tokens);
        return jr::as_reader(jr::Record<ClaudeResponse>("struct ClaudeResponse")
                                 .required("id", &ClaudeResponse::id)
                                 .required("model", &ClaudeResponse::model)
                                 .required("content", &ClaudeResponse::content, jr::list(content))
                                 .optional("stop_reason", &ClaudeResponse::stop_reason)
                                 .required("usage", &ClaudeResponse::usage, usage));
    }();
    return reader;
}

// With the debug switch on, the whole record is logged at info level; with it off, only the model
// and the token limit are, at debug level.
void log_outgoing_request(const nlohmann::ordered_json& body, const std::string& url) {
    if (llm_debug_enabled()) {
        // dump throws on text that is not valid UTF-8. Catching it here means a log line that
        // cannot be written does not abort the request.
        try {
            const std::string pretty = request_log_record(body, url).dump(2);
            log::info(kTarget, "[LLM] Outgoing request:\n{}", pretty);
        } catch (const nlohmann::json::exception& e) {
            log::warn(kTarget, "[LLM] Failed to serialize request for log: {}", e.what());
        }
        return;
    }
    // Checked first so that the fields are not built when nobody would see them.
    if (!log::enabled(log::Level::Debug, kTarget)) return;
    log::event(log::Level::Debug, kTarget, "[LLM] Outgoing request (body omitted)",
               {{"model", std::string(kModel)}, {"max_tokens", std::to_string(body.at("max_tokens").get<std::uint32_t>())}});
}

}  // namespace

// Builds one user message whose content holds the images in list order and then the prompt. The
// request is only read, so its texts are copied into the body.
nlohmann::ordered_json request_body(const LlmRequest& request) {
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    for (const std::string& image : request.images) {
        nlohmann::ordered_json source;
        source["type"] = "base64";
        source["media_type"] = "image/png";
        source["data"] = image;
        nlohmann::ordered_json block;
        block["type"] = "image";
        block["source"] = std::move(source);
        content.push_back(std::move(block));
    }
    nlohmann::ordered_json text;
    text["type"] = "text";
    text["text"] = request.prompt;
    content.push_back(std::move(text));

    nlohmann::ordered_json message;
    message["role"] = "user";
    message["content"] = std::move(content);

    nlohmann::ordered_json body;
    body["model"] = kModel;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = nlohmann::ordered_json::array({std::move(message)});
    // The key is left out when there is no system text, rather than sent as null.
    if (request.system) body["system"] = *request.system;
    // The nested braces make an object with one member, not an array.
    body["thinking"] = {{"type", "disabled"}};
    return body;
}

// Works on a key-sorted copy, so the body that is sent stays untouched. It relies on the shape
// request_body produces: messages with a content list, and image blocks with a string under
// source.data.
nlohmann::json request_log_record(const nlohmann::ordered_json& body, const std::string& url) {
    nlohmann::json record = support::sorted(body);
    for (auto& message : record["messages"]) {
        for (auto& block : message["content"]) {
            if (block.value("type", "") != "image") continue;
            auto& data = block["source"]["data"];
            // The size is that of the Base64 text, not of the picture: 4000 characters give "<4000
            // bytes base64 omitted>".
            data = fmt::format("<{} bytes base64 omitted>", data.get_ref<const std::string&>().size());
        }
    }
    // An absent system text is shown as null, so the log record has the same keys for each
    // request.
    if (!record.contains("system")) record["system"] = nullptr;
    record["anthropic_api_url"] = url;
    record["anthropic_version"] = kApiVersion;
    return record;
}

// Takes the text of the first content block only; further blocks are parsed but dropped. An empty
// content list is an error, which also makes the front() below valid.
support::Result<Reply, std::string> read_reply(std::string_view body) {
    const support::json_read::PeerJsonText text(body);
    auto response = support::json_read::read_text(text.text(), response_reader());
    if (!response) return support::err(failure("Failed to parse response: ", response.error().text()));
    if (response->content.empty()) return support::err(std::string("No text content in response"));
    return Reply{std::move(response->content.front().text), response->usage.input_tokens,
                 response->usage.output_tokens, std::move(response->stop_reason)};
}

// Charges 3 dollars per million input tokens and 15 per million output tokens. For 1000 in and 500
// out that is (3000 + 7500) / 1,000,000 = 0.0105. The counts become doubles before multiplying, so
// large ones cannot overflow.
double cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens) {
    return (static_cast<double>(input_tokens) * 3.0 + static_cast<double>(output_tokens) * 15.0) / 1'000'000.0;
}

// The path is appended to the endpoint once, so the endpoint must come without it. The body
// registers the member api_key_, because the parameter has already been moved from.
AnthropicProvider::AnthropicProvider(std::string api_key, std::shared_ptr<http::Client> client, std::string endpoint)
    : api_key_(std::move(api_key)), client_(std::move(client)), url_(std::move(endpoint) + "/v1/messages") {
    // The key rides in a header, which an echoing service or proxy hands back.
    support::hold_secret(support::Secret::AnthropicKey, api_key_);
}

runtime::Task<GenerateResult> AnthropicProvider::generate(LlmRequest request) const {
    const nlohmann::ordered_json body = request_body(request);
    log_outgoing_request(body, url_);

    http::Request post;
    post.method = "POST";
    post.url = url_;
    post.headers = {{"x-api-key", api_key_}, {"anthropic-version", std::string(kApiVersion)}, {"content-type", "application/json"}};
    post.body = support::dump_compact(body);
    // Rides the shared client's pooled connections; sent once more only when a pooled
    // connection fails before any byte of the answer (the service only answers it).
    post.repeatable = true;
    auto response = co_await client_->send(std::move(post));
    if (!response) {
        const std::string& reason = response.error().message;
        // An error of kind Body is worded like an unreadable reply, while all other kinds are
        // reported as a failed request.
        if (response.error().kind == http::ErrorKind::Body) co_return support::err(failure("Failed to parse response: ", reason));
        co_return support::err(failure("HTTP request failed: ", reason));
    }
    // Checked before parsing, because an answer outside 200 to 299 is turned into an error message
    // from its body and not read as a reply.
    if (response->status < 200 || response->status > 299) co_return support::err(api_error(response->body));

    KELO_CO_TRY(reply, read_reply(response->body));
    log::info(kTarget, "[LLM] tokens: in={}, out={}, stop_reason={}", reply.input_tokens, reply.output_tokens,
              debug_option(reply.stop_reason));
    if (llm_debug_enabled()) {
        log::info(kTarget, "[LLM] Response ({} chars):\n{}", reply.text.size(), reply.text);
    } else {
        log::debug(kTarget, "[LLM] Response length={} chars (body omitted)", reply.text.size());
    }
    // A missing stop_reason compares unequal and gives no warning. A truncated reply is still
    // returned as a success, so the caller has to cope with cut-off text.
    if (reply.stop_reason == "max_tokens") {
        log::warn(kTarget, "[LLM] Response was TRUNCATED (hit max_tokens). Output may be incomplete.");
    }
    // The text is moved out here, after the last log line that reads it.
    co_return LlmResponse{std::move(reply.text), cost_usd(reply.input_tokens, reply.output_tokens),
                          reply.input_tokens, reply.output_tokens};
}

}  // namespace kelo::llm::providers::anthropic
