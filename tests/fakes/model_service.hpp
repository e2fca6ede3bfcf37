// Fake model services on loopback over TLS: the Anthropic Messages API (POST /v1/messages) and
// Gemini's generateContent (POST /v1/publishers/google/models/gemini-2.5-pro:generateContent).
// While the object lives, the providers point at it: the deployment's endpoints and extra CA
// file name this server and its test certificate, ANTHROPIC_API_KEY and GEMINI_API_KEY hold
// `key`, and LLM_PROVIDER is what `use_provider` last set ("google" at first). Each endpoint
// plays its script of replies (the last repeats); every request is recorded and decoded.
//
//   fakes::FakeModelService models;
//   models.use_provider("anthropic");
//   models.script_anthropic({fakes::FakeModelService::claude_text("{\"a\":1}", 10, 5)});
//   ... run the code that calls select_llm_provider() ...
//   EXPECT_TRUE(models.protocol_problems().empty());
//   auto calls = models.calls();   // system text, prompt, images, max tokens, config
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace kelo::fakes {

struct ModelCall {
    std::string provider;  // "anthropic" or "google", by the endpoint that was called
    std::optional<std::string> system;
    std::string prompt;               // the text part after the images
    std::vector<std::string> images;  // Base64 data, in the order sent
    // "max_tokens", or the Gemini generationConfig's "maxOutputTokens".
    std::optional<std::uint32_t> max_tokens;
    std::optional<nlohmann::json> generation_config;  // Gemini only
    nlohmann::json body;                               // the whole body (null when not JSON)
    RecordedRequest request;
};

class FakeModelService {
public:
    explicit FakeModelService(std::string key = "test-model-key/+&=");
    ~FakeModelService();
    FakeModelService(const FakeModelService&) = delete;
    FakeModelService& operator=(const FakeModelService&) = delete;

    // Sets LLM_PROVIDER for the object's life.
    void use_provider(const std::string& provider);

    void script_anthropic(std::vector<HttpReply> replies);
    void script_gemini(std::vector<HttpReply> replies);

    const std::string& key() const { return key_; }
    std::string base_url() const { return server_->base_url(); }
    FakeHttpServer& server() { return *server_; }
    // The server's certificate, the one the deployment's extra CA file holds.
    const TlsCertificate& certificate() const { return certificate_; }

    std::vector<ModelCall> calls() const;
    // What a real service would refuse, one line per fault: a wrong or missing key, headers
    // other than exactly x-api-key, anthropic-version, content-type (resp. content-type alone),
    // a query other than key=<the key percent-encoded>, a body that is not JSON.
    std::vector<std::string> protocol_problems() const;
    bool wait_for_calls(std::size_t n) const { return server_->wait_for_requests(n); }

    // Replies of the Messages API.
    static HttpReply claude_text(const std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens,
                                 std::optional<std::string> stop_reason = "end_turn");
    // Replies of generateContent.
    static HttpReply gemini_text(const std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens,
                                 std::optional<std::string> finish_reason = "STOP");
    static HttpReply gemini_no_candidates();     // {}
    static HttpReply gemini_empty_candidates();  // {"candidates": []}
    static HttpReply malformed();                // 200 with a body that is not JSON
    static HttpReply api_error(int status);      // the status with a JSON error body
    // The request is read and never answered (until the server is destroyed).
    static HttpReply never_completes();

    struct Saved;

private:
    std::string key_;
    TlsCertificate certificate_;
    std::unique_ptr<Saved> saved_;
    std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace kelo::fakes
