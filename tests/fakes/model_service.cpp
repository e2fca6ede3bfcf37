#include "fakes/model_service.hpp"

#include <cstdlib>

#include "config/deployment.hpp"
#include "support/url.hpp"

namespace kelo::fakes {

namespace {

constexpr const char* kAnthropicPath = "/v1/messages";
constexpr const char* kGeminiPath = "/v1/publishers/google/models/gemini-2.5-pro:generateContent";

class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
    }
    ~SavedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
}

std::optional<std::uint32_t> optional_count(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_unsigned()) return std::nullopt;
    return object[key].get<std::uint32_t>();
}

void decode_anthropic(ModelCall& call) {
    const nlohmann::json& body = call.body;
    call.system = optional_text(body, "system");
    call.max_tokens = optional_count(body, "max_tokens");
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return;
    for (const auto& message : body["messages"]) {
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (const auto& block : message["content"]) {
            if (block.value("type", "") == "image") call.images.push_back(block["source"].value("data", ""));
            if (block.value("type", "") == "text") call.prompt = block.value("text", "");
        }
    }
}

void decode_gemini(ModelCall& call) {
    const nlohmann::json& body = call.body;
    if (!body.is_object()) return;
    if (body.contains("systemInstruction")) {
        for (const auto& part : body["systemInstruction"].value("parts", nlohmann::json::array())) {
            if (part.contains("text")) call.system = part["text"].get<std::string>();
        }
    }
    if (body.contains("generationConfig")) {
        call.generation_config = body["generationConfig"];
        call.max_tokens = optional_count(body["generationConfig"], "maxOutputTokens");
    }
    for (const auto& content : body.value("contents", nlohmann::json::array())) {
        for (const auto& part : content.value("parts", nlohmann::json::array())) {
            if (part.contains("inlineData")) call.images.push_back(part["inlineData"].value("data", ""));
            if (part.contains("text")) call.prompt = part["text"].get<std::string>();
        }
    }
}

std::vector<std::string> header_names(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        // What HTTP itself needs around the caller's headers.
        if (lower == "host" || lower == "content-length") continue;
        names.push_back(name);
    }
    return names;
}

}  // namespace

struct FakeModelService::Saved {
    config::DeploymentSettings deployment;
    TempFile ca_file;
    SavedEnv provider{"LLM_PROVIDER"};
    SavedEnv anthropic_key{"ANTHROPIC_API_KEY"};
    SavedEnv gemini_key{"GEMINI_API_KEY"};

    explicit Saved(const std::string& certificate_pem)
        : deployment(config::deployment()), ca_file("kelo-model-ca", certificate_pem) {}
};

FakeModelService::FakeModelService(std::string key)
    : key_(std::move(key)), certificate_(make_self_signed_certificate("IP:127.0.0.1")) {
    saved_ = std::make_unique<Saved>(certificate_.certificate_pem);
    server_ = std::make_unique<FakeHttpServer>(certificate_);
    config::DeploymentSettings settings = saved_->deployment;
    settings.anthropic_endpoint = server_->base_url();
    settings.gemini_endpoint = server_->base_url();
    settings.llm_ca_file = saved_->ca_file.path();
    config::set_deployment_for_testing(std::move(settings));
    ::setenv("ANTHROPIC_API_KEY", key_.c_str(), 1);
    ::setenv("GEMINI_API_KEY", key_.c_str(), 1);
    ::setenv("LLM_PROVIDER", "google", 1);
}

FakeModelService::~FakeModelService() {
    server_.reset();
    config::set_deployment_for_testing(saved_->deployment);
}

void FakeModelService::use_provider(const std::string& provider) { ::setenv("LLM_PROVIDER", provider.c_str(), 1); }

void FakeModelService::script_anthropic(std::vector<HttpReply> replies) {
    server_->route("POST", kAnthropicPath, std::move(replies));
}

void FakeModelService::script_gemini(std::vector<HttpReply> replies) {
    server_->route("POST", kGeminiPath, std::move(replies));
}

std::vector<ModelCall> FakeModelService::calls() const {
    std::vector<ModelCall> out;
    for (RecordedRequest& request : server_->requests()) {
        ModelCall call;
        call.body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
        if (call.body.is_discarded()) call.body = nullptr;
        if (request.path() == kAnthropicPath) {
            call.provider = "anthropic";
            decode_anthropic(call);
        } else {
            call.provider = "google";
            decode_gemini(call);
        }
        call.request = std::move(request);
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<std::string> FakeModelService::protocol_problems() const {
    std::vector<std::string> problems;
    const std::string query = "key=" + support::url::form_urlencode(key_);
    for (const RecordedRequest& request : server_->requests()) {
        const std::string where = request.method + " " + request.path();
        if (request.method != "POST") problems.push_back(where + ": not a POST");
        const std::vector<std::string> names = header_names(request);
        if (request.path() == kAnthropicPath) {
            if (names != std::vector<std::string>{"x-api-key", "anthropic-version", "content-type"})
                problems.push_back(where + ": headers other than x-api-key, anthropic-version, content-type");
            if (request.header("x-api-key") != key_) problems.push_back(where + ": wrong or missing x-api-key");
            if (request.header("anthropic-version") != "2023-06-01") problems.push_back(where + ": wrong anthropic-version");
            if (!request.query().empty()) problems.push_back(where + ": a query");
        } else if (request.path() == kGeminiPath) {
            if (names != std::vector<std::string>{"content-type"}) problems.push_back(where + ": headers other than content-type");
            if (request.query() != query) problems.push_back(where + ": query is not the encoded key");
        } else {
            problems.push_back(where + ": unknown path");
        }
        if (request.header("content-type") != "application/json") problems.push_back(where + ": content-type is not application/json");
        if (!nlohmann::json::accept(request.body)) problems.push_back(where + ": body is not JSON");
    }
    return problems;
}

HttpReply FakeModelService::claude_text(const std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens,
                                        std::optional<std::string> stop_reason) {
    nlohmann::ordered_json body;
    body["id"] = "msg_test";
    body["type"] = "message";
    body["role"] = "assistant";
    body["model"] = "claude-sonnet-4-6";
    body["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}});
    body["stop_reason"] = stop_reason ? nlohmann::ordered_json(*stop_reason) : nlohmann::ordered_json(nullptr);
    body["usage"] = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
    return HttpReply::json(200, body.dump());
}

HttpReply FakeModelService::gemini_text(const std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens,
                                        std::optional<std::string> finish_reason) {
    nlohmann::ordered_json candidate;
    candidate["content"] = {{"role", "model"}, {"parts", nlohmann::ordered_json::array({{{"text", text}}})}};
    if (finish_reason) candidate["finishReason"] = *finish_reason;
    nlohmann::ordered_json body;
    body["candidates"] = nlohmann::ordered_json::array({candidate});
    body["usageMetadata"] = {{"promptTokenCount", input_tokens},
                             {"candidatesTokenCount", output_tokens},
                             {"totalTokenCount", input_tokens + output_tokens}};
    body["modelVersion"] = "gemini-2.5-pro";
    return HttpReply::json(200, body.dump());
}

HttpReply FakeModelService::gemini_no_candidates() { return HttpReply::json(200, "{}"); }

HttpReply FakeModelService::gemini_empty_candidates() { return HttpReply::json(200, R"({"candidates": []})"); }

HttpReply FakeModelService::malformed() { return HttpReply::json(200, "{\"candidates\": [oops"); }

HttpReply FakeModelService::api_error(int status) {
    return HttpReply::json(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"refused by the fake"}})");
}

HttpReply FakeModelService::never_completes() {
    HttpReply reply = HttpReply::json(200, "{}");
    reply.delay = std::chrono::hours(1);
    return reply;
}

}  // namespace kelo::fakes
