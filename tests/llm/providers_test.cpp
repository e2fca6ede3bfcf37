// Both providers against the fake model services on loopback TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/planted_ca_file.hpp"
#include "config/deployment.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/model_service.hpp"
#include "fakes/tls_certificate.hpp"
#include "framework/fixture.hpp"
#include "http/client.hpp"
#include "llm/provider.hpp"
#include "runtime/test_support.hpp"

namespace kelo::llm {
namespace {

using fakes::FakeModelService;
using fakes::HttpReply;
using framework::testing::ScopedEnv;

// Runs one request to its end and blocks the test until the result is there. The provider is
// selected anew on each call, so settings changed between two calls take effect on the second. A
// failed selection gets the prefix selection:, which keeps it apart from a failed request.
GenerateResult generate(LlmRequest request) {
    auto provider = select_llm_provider();
    if (!provider) return support::err("selection: " + provider.error());
    // The lambda takes its own reference to the provider, so the provider lives as long as the
    // call that uses it.
    std::shared_ptr<LlmProvider> shared = std::move(provider).value();
    // A future needs a default-constructible value.
    auto done = runtime::testing::block_on(
        runtime::global(), [shared, request = std::move(request)]() mutable -> runtime::Task<std::optional<GenerateResult>> {
            // The request is moved out of the capture, which is why the lambda is mutable and can
            // serve for one run only.
            auto reply = co_await shared->generate(std::move(request));
            co_return std::optional<GenerateResult>(std::move(reply));
        });
    // The coroutine's one co_return fills the optional, so it can be dereferenced without a check.
    return std::move(*done);
}

// Keeps the order and spelling in which the headers were recorded. Comparisons therefore pin both,
// and a header the HTTP client adds by itself shows up as an extra name.
std::vector<std::string> header_names(const fakes::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
}

// Searches the messages at whatever level they were logged. Line breaks within a message are
// searched as well, so a part may span several lines.
bool any_line_contains(const std::vector<runtime::testing::RecordingLogger::Line>& lines, const std::string& part) {
    for (const auto& line : lines) {
        if (line.message.find(part) != std::string::npos) return true;
    }
    return false;
}

// Follows one call from the request the service received, through the reply and its cost, to the
// log lines. The quiet log must say how large the reply was and that it was cut short, without
// quoting it.
TEST(GoogleProvider, SendsTheRequestAndReadsTheFirstText) {
    // Removes the variable for the test, so a value set in the surrounding environment cannot
    // switch full logging on.
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    runtime::testing::ScopedRecordingLogger logs;
    // Constructing the fake also sets up the deployment settings with its endpoint, key and CA
    // file, which is why generate needs no address.
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("{\"tooth\": 3}", 1200, 300, "MAX_TOKENS")});

    auto reply = generate(LlmRequest::with_images("be brief", "the secret prompt", {"IMG1", "IMG2"}, 8192));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "{\"tooth\": 3}");
    EXPECT_EQ(reply->input_tokens, 1200u);
    EXPECT_EQ(reply->output_tokens, 300u);
    // At 1.25 dollars per million input tokens and 10 per million output tokens this is 0.0015 +
    // 0.003 = 0.0045.
    EXPECT_DOUBLE_EQ(reply->cost_usd, (1200 * 1.25 + 300 * 10.0) / 1e6);

    EXPECT_EQ(models.protocol_problems(), std::vector<std::string>{});
    const auto calls = models.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].provider, "google");
    EXPECT_EQ(calls[0].system, "be brief");
    EXPECT_EQ(calls[0].prompt, "the secret prompt");
    EXPECT_EQ(calls[0].images, (std::vector<std::string>{"IMG1", "IMG2"}));
    EXPECT_EQ(calls[0].max_tokens, 8192u);
    // The list is compared whole. The key travels in the query for this provider, so no header may
    // carry it, and a default that libcurl would add, such as Accept, must not appear.
    EXPECT_EQ(header_names(calls[0].request), (std::vector<std::string>{"Host", "content-type", "Content-Length"}));
    // The key holds characters with a meaning of their own in a query. They must arrive
    // percent-encoded, or the ampersand among them would start another parameter and the service
    // would see a shorter key.
    EXPECT_EQ(calls[0].request.query(), "key=test-model-key%2F%2B%26%3D");

    const auto lines = logs->lines();
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] Raw API response ("));
    EXPECT_TRUE(any_line_contains(lines, " bytes, body omitted)"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] tokens: in=1200, out=300, finish_reason=Some(\"MAX_TOKENS\")"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] Response was TRUNCATED (hit max_tokens). Output may be incomplete."));
    // Without the debug switch the reply, the prompt and the key must stay out of the log at every
    // level. Image data is ruled out from Info upwards; lower levels are not checked for it here.
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find("tooth"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("the secret prompt"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
        if (line.level >= log::Level::Info) {
            EXPECT_EQ(line.message.find("IMG1"), std::string::npos);
        }
    }
}

// The switch is read without regard to case: TRUE works here as true does in the Anthropic test.
// Full logging still has two exceptions, the key and the image data.
TEST(GoogleProvider, DebugSwitchLogsRequestAndReplyInFullButNeverTheKey) {
    ScopedEnv debug("KELO_DEBUG_LLM", "TRUE");
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("plain words", 1, 2, std::nullopt)});

    auto reply = generate(LlmRequest::with_images(std::nullopt, "prompt text", {"IMAGEDATA"}, 10));
    ASSERT_TRUE(reply) << reply.error();
    const auto lines = logs->lines();
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] Outgoing request:\n{"));
    EXPECT_TRUE(any_line_contains(lines, "\"google_api_url\": \"" + models.base_url() +
                                             "/v1/publishers/google/models/gemini-2.5-pro:generateContent\""));
    // IMAGEDATA has 9 characters; the log gives that length in place of the data.
    EXPECT_TRUE(any_line_contains(lines, "<9 bytes base64 omitted>"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] Raw API response (exact, "));
    // The count is that of the text alone: plain words has 5 + 1 + 5 = 11 characters.
    EXPECT_TRUE(any_line_contains(lines, "[LLM Google] Response (11 chars):\nplain words"));
    EXPECT_TRUE(any_line_contains(lines, "finish_reason=None"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("IMAGEDATA"), std::string::npos) << line.message;
    }
}

// Each row scripts one reply and gives the start of the error it must become. Only the start is
// compared, because what follows can be the wording of the JSON parser or of the transport.
TEST(GoogleProvider, FailuresBecomeTheirTexts) {
    FakeModelService models;
    const std::string error_body = R"({"error":{"code":429,"message":"refused by the fake"}})";
    // A missing candidates list, an empty one and a candidate without parts each have a text of
    // their own. In the row with two candidates the first holds an image and the second a text:
    // the call fails, so later candidates are not searched.
    const std::vector<std::pair<HttpReply, std::string>> cases = {
        {FakeModelService::api_error(429), "API error: " + error_body},
        {HttpReply::status_only(500), "API error: "},
        {FakeModelService::gemini_no_candidates(), "No candidates in response"},
        {FakeModelService::gemini_empty_candidates(), "Empty candidates list"},
        {HttpReply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"inlineData":{"mimeType":"a","data":"b"}}]}},)"
                              R"({"content":{"role":"model","parts":[{"text":"late"}]}}]})"),
         "No text content in response"},
        {FakeModelService::malformed(), "Failed to parse response: "},
        {HttpReply::json(200, R"({"candidates":[{"content":{"role":"model"}}]})"), "Failed to parse response: missing field `parts`"},
        {HttpReply::abrupt_close(), "HTTP request failed: "},
    };
    for (const auto& [reply, expected] : cases) {
        models.script_gemini({reply});
        auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(result) << expected;
        // substr clips the length when the error is shorter than expected, so a short text is
        // reported as a mismatch and does not throw.
        EXPECT_EQ(result.error().substr(0, expected.size()), expected);
        EXPECT_EQ(result.error().find("test-model-key"), std::string::npos) << result.error();
    }
    // An empty first text is a valid answer. It is returned as it is, and the b after it is
    // neither appended nor taken instead. The reply carries no usage data, so the token counts and
    // the cost come out as zero.
    auto empty_text = HttpReply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":""},{"text":"b"}]}}]})");
    models.script_gemini({empty_text});
    auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->input_tokens, 0u);
    EXPECT_EQ(result->cost_usd, 0.0);
}

// A transport error could quote the address it failed to reach, and with it the query. Neither the
// error nor the log may do so.
TEST(GoogleProvider, KeyStaysOutOfTransportErrors) {
    // Full logging is on, so the check covers the case in which the most is written.
    ScopedEnv debug("KELO_DEBUG_LLM", "1");
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    // Nothing listens there; the key rides in the query of the refused request.
    config::DeploymentSettings settings = config::deployment();
    // Changes a copy of the current settings and installs it whole, so the fake's key stays in
    // place and there is one that could show up.
    settings.gemini_endpoint = "https://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
    config::set_deployment_for_testing(settings);
    auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_FALSE(result);
    // rfind from position 0 can match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(result.error().rfind("HTTP request failed: ", 0), 0u) << result.error();
    // The full key in its raw form would miss the percent-encoded one. The stem searched for next
    // has no encoded characters and so catches both.
    EXPECT_EQ(result.error().find(models.key()), std::string::npos);
    EXPECT_EQ(result.error().find("test-model-key"), std::string::npos);
    for (const auto& line : logs->lines()) EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
}

// The counterpart of the Google test for the other request format: the key goes in a header, and
// the log prefix is a plain [LLM].
TEST(AnthropicProvider, SendsExactlyItsHeadersAndReadsTheReply) {
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    // Has to come before generate, which selects the provider at the start of each call.
    models.use_provider("anthropic");
    models.script_anthropic({FakeModelService::claude_text("the answer", 1000, 500, "max_tokens")});

    auto request = LlmRequest::with_images("system text", "question", {"PNG1", "PNG2", "PNG3"}, 32768);
    // Set so that the check on the body further down means something: this provider must leave the
    // generation settings out of what it sends.
    request.generation_config = nlohmann::json{{"temperature", 1}};
    auto reply = generate(std::move(request));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "the answer");
    EXPECT_DOUBLE_EQ(reply->cost_usd, 0.0105);

    EXPECT_EQ(models.protocol_problems(), std::vector<std::string>{});
    const auto calls = models.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(header_names(calls[0].request),
              (std::vector<std::string>{"Host", "x-api-key", "anthropic-version", "content-type", "Content-Length"}));
    // A header carries the key as it is, whereas the query of the Google call needs it
    // percent-encoded.
    EXPECT_EQ(calls[0].request.header("x-api-key"), models.key());
    EXPECT_EQ(calls[0].images, (std::vector<std::string>{"PNG1", "PNG2", "PNG3"}));
    EXPECT_EQ(calls[0].system, "system text");
    EXPECT_EQ(calls[0].max_tokens, 32768u);
    // The request says nothing about thinking; the provider states it as disabled by itself.
    EXPECT_EQ(calls[0].body.at("thinking"), (nlohmann::json{{"type", "disabled"}}));
    EXPECT_FALSE(calls[0].body.contains("generationConfig"));

    const auto lines = logs->lines();
    EXPECT_TRUE(any_line_contains(lines, "[LLM] tokens: in=1000, out=500, stop_reason=Some(\"max_tokens\")"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM] Response was TRUNCATED (hit max_tokens). Output may be incomplete."));
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find("the answer"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
    }
}

// With the switch on, the log shows the request as indented JSON and the reply in full, but the
// image as its length alone.
TEST(AnthropicProvider, DebugSwitchLogsTheRequestWithImagesMaskedAndTheReply) {
    ScopedEnv debug("KELO_DEBUG_LLM", "true");
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    models.use_provider("anthropic");
    models.script_anthropic({FakeModelService::claude_text("full reply", 1, 1, std::nullopt)});
    // The image is one letter repeated 1234 times. Searching the log for four of them in a row
    // finds a leaked piece of the data as well as the whole.
    auto reply = generate(LlmRequest::with_images(std::nullopt, "prompt", {std::string(1234, 'Q')}, 10));
    ASSERT_TRUE(reply) << reply.error();
    const auto lines = logs->lines();
    EXPECT_TRUE(any_line_contains(lines, "[LLM] Outgoing request:\n{\n  \"anthropic_api_url\": \"" + models.base_url() + "/v1/messages\""));
    EXPECT_TRUE(any_line_contains(lines, "\"data\": \"<1234 bytes base64 omitted>\""));
    // A missing system prompt is logged as null and not left out of the request shown.
    EXPECT_TRUE(any_line_contains(lines, "\"system\": null"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM] tokens: in=1, out=1, stop_reason=None"));
    EXPECT_TRUE(any_line_contains(lines, "[LLM] Response (10 chars):\nfull reply"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find("QQQQ"), std::string::npos);
        EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
    }
}

// An empty content list is well-formed JSON, so it must be reported as missing text and not as a
// failure to parse. As in the Google test, the errors are compared by their start.
TEST(AnthropicProvider, FailuresBecomeTheirTexts) {
    FakeModelService models;
    models.use_provider("anthropic");
    const std::vector<std::pair<HttpReply, std::string>> cases = {
        {FakeModelService::api_error(529), R"(API error: {"error":{"code":529,"message":"refused by the fake"}})"},
        {FakeModelService::malformed(), "Failed to parse response: "},
        {HttpReply::json(200, R"({"id":"m","model":"x","content":[],"usage":{"input_tokens":1,"output_tokens":1}})"),
         "No text content in response"},
        {HttpReply::abrupt_close(), "HTTP request failed: "},
    };
    for (const auto& [reply, expected] : cases) {
        models.script_anthropic({reply});
        auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().substr(0, expected.size()), expected);
    }
}

// The fake's certificate is self-signed, so the CA file in the settings is all that vouches for
// it. With the file taken away the call must fail instead of going on unverified.
TEST(Providers, UntrustedCertificateFailsTheCall) {
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("x", 1, 1)});
    config::DeploymentSettings settings = config::deployment();
    settings.llm_ca_file.reset();
    config::set_deployment_for_testing(settings);
    auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("HTTP request failed: ", 0), 0u) << result.error();
}

// A refused certificate is worded with the check's own reason, whichever way it is wrong, and
// the call sends nothing.
TEST(Providers, ARefusedCertificateSaysWhy) {
    // A row can be wrong in its names, its end date or its lack of trust. A fresh server per row
    // keeps the request count at the end to that row alone.
    for (const auto& c : fakes::refused_certificates()) {
        FakeModelService models;  // its key and provider choice; its endpoint is replaced
        const auto certificate = fakes::make_self_signed_certificate(c.subject_alt_names, "model service", c.valid_until);
        fakes::FakeHttpServer service(certificate);
        // The file is written for every row, but the settings name it only when the row is
        // trusted. A trusted row is thus refused for another fault of its certificate, although
        // the CA file holds it.
        fakes::TempFile trusted("kelo-model-ca", certificate.certificate_pem);
        config::DeploymentSettings settings = config::deployment();
        settings.gemini_endpoint = service.base_url();
        settings.llm_ca_file = c.trusted ? std::optional<std::string>(trusted.path()) : std::nullopt;
        config::set_deployment_for_testing(settings);
        auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(),
                  std::string("HTTP request failed: error sending request: SSL peer certificate or SSH remote key was not OK (") +
                      c.reason + ")")
            << c.name;
        // Counts HTTP requests, not connections. The handshake fails before the request goes out,
        // and with it the key in its query.
        EXPECT_EQ(service.request_count(), 0u) << c.name;
    }
}

// The deployment's CA file is trusted only when the user's own: one another user could have
// written (or that is no file at all) is ignored, named in one warning, and explained in the
// TLS failure that follows; every call reads it again, so that the service (whose certificate
// it holds) gets no request, twice. The user's own file is trusted, by an absolute name or by a
// name relative to the deployment file.
TEST(Providers, ACaFileAnotherUserCouldHaveWrittenIsNeverTrusted) {
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("x", 1, 1)});
    // Reads back the certificate in the fake's own CA file. The planted files get this content, so
    // a refusal is not down to a wrong certificate inside.
    std::ifstream made(*config::deployment().llm_ca_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
    const fakes::TempFolder root("kelo-llm-ca");
    foreign::CaFileRows rows(root.path(), pem, "llmCaFile");
    // Every row starts from these settings, so the file planted for one row is not carried into
    // the next.
    const config::DeploymentSettings base = config::deployment();
    for (const auto& row : foreign::CaFileRows::rows()) {
        SCOPED_TRACE(row.name);
        const auto planted = rows.plant_into(base, row);
        // A row that could not be planted is skipped without a failure.
        if (!planted) continue;
        // The fake counts across rows, so a row's own requests are the difference: 2 when the file
        // is trusted, 0 when it is ignored. The log recorder is made anew for each row for the
        // same reason.
        const std::size_t before = models.server().request_count();
        runtime::testing::ScopedRecordingLogger logs;
        for (int call = 0; call < 2; ++call) {
            auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
            if (row.reason == nullptr) {
                EXPECT_TRUE(result) << result.error();
                // Goes on to the second call of the same row, not to the next row.
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "HTTP request failed: error sending request: SSL peer certificate or SSH remote key was not OK "
                                      "(self-signed certificate); the CA file " + planted->named + " (llmCaFile) was ignored: " + planted->reason);
        }
        EXPECT_EQ(models.server().request_count(), before + (row.reason == nullptr ? 2 : 0));
        const std::vector<std::string> warnings = foreign::ca_file_warnings(logs->lines());
        if (row.reason == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{"Ignoring CA file " + planted->named + " (llmCaFile): " + planted->reason});
        }
    }
}

// A CA file in a folder another user may write, swapped with theirs between two calls: the next
// call checks what it reads, and trusts it only when it passes.
TEST(Providers, ACaFileSwappedBetweenTwoCallsIsCheckedAgain) {
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("x", 1, 1)});
    std::ifstream made(*config::deployment().llm_ca_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
    const fakes::TempFolder root("kelo-llm-swap");
    const foreign::SwappedCaFile ca_file(root.path(), pem);
    config::DeploymentSettings settings = config::deployment();
    settings.llm_ca_file = ca_file.path();
    config::set_deployment_for_testing(settings);
    // The file starts out as the user's own, so this call must pass; it shows that a later refusal
    // comes from the swap.
    ASSERT_TRUE(generate(LlmRequest::create(std::nullopt, "p", 5)));

    // Returns the reason the next call has to give for ignoring the file.
    const std::string reason = ca_file.swap_in_theirs();
    auto swapped = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().ends_with("; the CA file " + ca_file.path() + " (llmCaFile) was ignored: " + reason))
        << swapped.error();
    // Still the one request of the first call. That call's connection may be open yet, but a call
    // whose CA file is ignored must not send on it.
    EXPECT_EQ(models.server().request_count(), 1u);

    // With the user's own file back the next call passes, so a refusal is not remembered for the
    // path. The count goes from 1 to 2.
    ca_file.swap_in_own();
    EXPECT_TRUE(generate(LlmRequest::create(std::nullopt, "p", 5)));
    EXPECT_EQ(models.server().request_count(), 2u);
}

// The CA file written again, in place, with another service's certificate: the very next call
// trusts that service, and the first one no longer, though its connection is still pooled.
TEST(Providers, ACaFileWrittenAgainIsTrustedFromTheNextCall) {
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("first", 1, 1)});
    // Leaves a connection to the first service in the shared client, which the last call of this
    // test must not reuse.
    ASSERT_TRUE(generate(LlmRequest::create(std::nullopt, "p", 5)));

    // Made for the same address as the first service, so the two differ in their certificate and
    // port, not in the name that is checked.
    const auto other_certificate = fakes::make_self_signed_certificate("IP:127.0.0.1", "another model service");
    fakes::FakeHttpServer other(other_certificate);
    other.route("POST", "/v1/publishers/google/models/gemini-2.5-pro:generateContent", FakeModelService::gemini_text("other", 1, 1));
    // Truncates and rewrites the file under its old name, so the path in the settings stays the
    // same and the content alone changes. A client that remembered trust by path would not notice.
    // The temporary stream closes, and so flushes, before the next call reads the file.
    std::ofstream(*config::deployment().llm_ca_file, std::ios::binary | std::ios::trunc) << other_certificate.certificate_pem;
    const config::DeploymentSettings first_service = config::deployment();
    config::DeploymentSettings settings = first_service;
    settings.gemini_endpoint = other.base_url();
    config::set_deployment_for_testing(settings);
    auto trusted = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(other.request_count(), 1u);

    // Returns to the first endpoint with the same CA file path, whose content no longer vouches
    // for that service.
    config::set_deployment_for_testing(first_service);
    auto refused = generate(LlmRequest::create(std::nullopt, "p", 5));
    ASSERT_FALSE(refused);
    // The text ends without a note about an ignored file: the file itself was accepted, it just
    // holds another certificate.
    EXPECT_EQ(refused.error(), "HTTP request failed: error sending request: SSL peer certificate or SSH remote key was not OK (self-signed certificate)");
    EXPECT_EQ(models.server().request_count(), 1u);
}

// A model call that never answers ends when its awaiter is aborted (the agent's stop, a run's
// cancellation): the service sees the connection close.
TEST(Providers, AnAbortedCallEndsItsTransferAtOnce) {
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        // Both scripts are set whichever provider is in use, which saves a branch; the calls of
        // this round reach one of them. Later tests that loop over the providers do the same.
        models.script_anthropic({HttpReply::stalled()});
        models.script_gemini({HttpReply::stalled()});
        auto provider = select_llm_provider();
        ASSERT_TRUE(provider) << provider.error();
        std::shared_ptr<LlmProvider> shared = std::move(provider).value();
        // The call gets a runtime of its own, apart from the global one that generate uses.
        runtime::Runtime rt;
        // Shared so that the flag outlives whichever side ends first, and atomic because a runtime
        // thread writes it while the test reads it.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto call = runtime::spawn_abortable(rt, [shared, answered]() -> runtime::Task<void> {
            auto reply = co_await shared->generate(LlmRequest::create(std::nullopt, "p", 5));
            *answered = true;
        });
        // Aborting before the service has the call would test one that never started, so the test
        // waits for its arrival first.
        ASSERT_TRUE(models.wait_for_calls(1)) << provider_name;
        call.abort();
        // Waits until the task is over, so that the flag read next cannot still be set by a late
        // answer.
        call.join();
        EXPECT_FALSE(*answered) << provider_name;
        // The stalled service sends no answer and so gives the client no reason to hang up; an end
        // of the connection within the limit is the abort's doing.
        EXPECT_TRUE(models.server().wait_for_ended_connections(1, std::chrono::seconds(5))) << provider_name;
    }
}

// Calls that the service holds queue for the connections of the one client that every model
// call shares, whichever provider object makes them, instead of each opening its own.
TEST(Providers, HeldCallsShareOneClientAndItsConnections) {
    // Twenty calls more than the client may have connections, so twenty are left waiting while the
    // service holds the others.
    constexpr std::size_t kCalls = http::kMaxConnections + 20;
    FakeModelService models;
    models.script_gemini({HttpReply::stalled()});
    runtime::Runtime rt;
    std::vector<runtime::AbortHandle> calls;
    for (std::size_t i = 0; i < kCalls; ++i) {
        calls.push_back(runtime::spawn_abortable(rt, []() -> runtime::Task<void> {
            // Each call selects a provider of its own. A connection limit kept per provider object
            // would therefore hold nothing back, and the count below would exceed the limit.
            auto provider = select_llm_provider();
            // A failed selection ends the call silently here; it shows up below, where the
            // expected number of requests is not reached.
            if (!provider) co_return;
            auto reply = co_await (*provider)->generate(LlmRequest::create(std::nullopt, "p", 5));
        }));
    }
    // Patient: 32 TLS handshakes with one fake server thread, on a sanitizer build.
    ASSERT_TRUE(models.server().wait_for_requests(http::kMaxConnections, std::chrono::minutes(2)));
    // Checks for something that must not happen, so it waits a short while for one request too
    // many. A passing run always spends these 300 ms.
    EXPECT_FALSE(models.server().wait_for_requests(http::kMaxConnections + 1, std::chrono::milliseconds(300)));
    EXPECT_EQ(models.server().connection_count(), static_cast<std::size_t>(http::kMaxConnections));
    // Aborts them all before joining, so that no join waits while other calls are still being
    // held.
    for (auto& call : calls) call.abort();
    for (auto& call : calls) call.join();
    // The connections must end as well: a stalled transfer that stayed open would keep one of the
    // client's limited places taken.
    EXPECT_TRUE(models.server().wait_for_ended_connections(http::kMaxConnections, std::chrono::seconds(10)));
}

// Sequential model calls keep the shared client's connection, whichever provider makes them,
// instead of a TCP and TLS handshake each.
TEST(Providers, SequentialCallsReuseOneConnection) {
    constexpr int kCalls = 200;
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        models.script_anthropic({FakeModelService::claude_text("ok", 1, 1)});
        models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
        for (int i = 0; i < kCalls; ++i) {
            auto reply = generate(LlmRequest::create(std::nullopt, "p", 5));
            ASSERT_TRUE(reply) << provider_name << " call " << i << ": " << reply.error();
        }
        EXPECT_EQ(models.server().request_count(), static_cast<std::size_t>(kCalls)) << provider_name;
        // Allows for one connection besides the first. A handshake per call would show as 200.
        EXPECT_LE(models.server().connection_count(), 2u) << provider_name;
    }
}

// A call whose pooled connection the service has closed meanwhile succeeds: closed while idle
// (the service's keep-alive ran out), or dropped as the call arrives on it, before any byte of
// an answer, when the call goes once more on a fresh connection. Nothing is sent a third time.
TEST(Providers, ACallOnAConnectionTheServiceClosedSucceeds) {
    struct Case {
        const char* name;
        bool closed_while_idle;  // else dropped as the call arrives
        std::size_t requests;    // the service saw for the two calls
    };
    // When closed while idle, the second call goes straight to a new connection: 1 + 1 = 2
    // requests. When dropped on arrival, the service has already counted the request it drops: 1
    // answered + 1 dropped + 1 sent again = 3.
    for (const Case& c : {Case{"closed_while_idle", true, 2}, Case{"dropped_as_the_call_arrives", false, 3}}) {
        FakeModelService models;
        auto first = FakeModelService::gemini_text("first", 1, 1);
        first.close_after_reply = c.closed_while_idle;
        models.script_gemini({first, FakeModelService::gemini_text("second", 1, 1)});
        auto opened = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_TRUE(opened) << c.name << ": " << opened.error();
        // Switched on after the first call, so it applies to the second. Only reused connections
        // are dropped, which is why the repeated request gets through on its fresh one.
        models.server().drop_reused_connections(!c.closed_while_idle);
        auto reply = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ(reply->text, "second") << c.name;
        const auto seen = models.server().requests();
        ASSERT_EQ(seen.size(), c.requests) << c.name;
        // The answered request came over another connection than the first, so the success is not
        // due to the old one having survived.
        EXPECT_NE(seen.front().connection, seen.back().connection) << c.name;
    }
}

// A proxy in front of a model service at an http address quotes the request in its error page,
// the Proxy-Authorization libcurl added for the proxy address's credentials and the key with it:
// the error text carries neither.
TEST(Providers, AProxyQuotingTheRequestHandsBackNoCredentialsAndNoKey) {
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        fakes::ConnectProxy proxy(fakes::ConnectProxy::quoting("kelo-user:pa$$word-42"));
        // The dollar signs are percent-encoded in the proxy's address, so the password exists in
        // two forms that both must stay out of the error. The name is in lower case because
        // libcurl does not read HTTP_PROXY for plain http.
        const fakes::ScopedProxyVariables via({{"http_proxy", proxy.url("kelo-user:pa%24%24word-42")}});
        // Nothing listens there: the proxy answers before it would connect.
        config::DeploymentSettings settings = config::deployment();
        // To an http address the request goes to the proxy itself and not through a tunnel, so the
        // proxy sees its headers and query and can quote them. Both endpoints are changed so that
        // one setting serves either provider.
        settings.anthropic_endpoint = settings.gemini_endpoint = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
        config::set_deployment_for_testing(settings);

        auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(result) << provider_name;
        const std::string& text = result.error();
        EXPECT_TRUE(text.starts_with("API error: <html>")) << text;
        // In a raw string the backslashes stand for themselves: the error text shows the line ends
        // of the quoted request spelled out, not as real line breaks.
        EXPECT_NE(text.find(R"(\r\nProxy-Authorization: [redacted]\r\n)"), std::string::npos) << text;
        // Searches from the quoted request line onwards. Should POST be missing, the search would
        // start at npos and find nothing, so the check fails then too.
        EXPECT_NE(text.find("[redacted]", text.find("POST ")), std::string::npos) << text;
        // The password as written and decoded, the Basic token of kelo-user:pa$$word-42, the key.
        for (const std::string secret : {"pa%24%24word-42", "pa$$word-42", "a2Jvcx14n9RkBxPeWXH5q2FySQOl", "test-model-key"}) {
            // Slides a window of eight characters over the secret, so that a leaked piece is found
            // and not just the whole. pa$$word-42 has 11 characters, which gives the starts 0 to
            // 3. Adding to at, and not subtracting from the size, keeps the unsigned arithmetic
            // from wrapping.
            for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
                EXPECT_EQ(text.find(secret.substr(at, 8)), std::string::npos) << secret << ": " << text;
            }
        }
    }
}

// A model service at an http address through http_proxy with a wrong password: the proxy's 407
// reads as its refusal of a tunnel does, not as the service's "API error".
TEST(Providers, AProxysAnswer407AtAnHttpAddressReadsAsTheTunnelsRefusal) {
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        fakes::ConnectProxy proxy(fakes::ConnectProxy::quoting("kelo:proxy-pass"));
        // The proxy is there and speaks the protocol; the password is all that is wrong, so the
        // answer comes from the proxy and not from a service.
        const fakes::ScopedProxyVariables via({{"http_proxy", proxy.url("kelo:wrong")}});
        config::DeploymentSettings settings = config::deployment();
        settings.anthropic_endpoint = settings.gemini_endpoint = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
        config::set_deployment_for_testing(settings);

        auto result = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(result) << provider_name;
        EXPECT_EQ(result.error(), "HTTP request failed: error sending request: the proxy asks for credentials (407)") << provider_name;
        // The proxy sees two requests and no more: the call gives up after the second 407 instead
        // of trying the same password again.
        EXPECT_EQ(proxy.requests().size(), 2u) << provider_name;
    }
}

// An echoing or flooding service: the error quotes a few KiB of the body, never the key in any
// form, and a reply past the reply limit is not read on.
TEST(Providers, ErrorBodiesAreBoundedAndCarryNoKey) {
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        // The service sends the request back as its error body, so the key returns in the query
        // for one provider and in a header for the other.
        auto echo = HttpReply::echoing(500);
        models.script_anthropic({echo});
        models.script_gemini({echo});
        // A prompt long enough that the echo passes the quoted-body limit.
        auto echoed = generate(LlmRequest::create(std::nullopt, std::string(20000, 'p'), 5));
        ASSERT_FALSE(echoed) << provider_name;
        EXPECT_TRUE(echoed.error().starts_with("API error: POST ")) << echoed.error().substr(0, 200);
        EXPECT_NE(echoed.error().find("[redacted]"), std::string::npos) << echoed.error().substr(0, 400);
        EXPECT_EQ(echoed.error().find("test-model-key"), std::string::npos) << echoed.error().substr(0, 400);
        // The shorter stem is searched for as well, because cutting the body at its limit could
        // split the key and leave a piece that the search above misses.
        EXPECT_EQ(echoed.error().find("test-model-ke"), std::string::npos) << echoed.error().substr(0, 400);
        // The 100 bytes leave room for the words around the quoted body. The prompt alone has
        // 20000 bytes, so a body quoted whole would go beyond this.
        EXPECT_LT(echoed.error().size(), http::kMaxQuotedBodyBytes + 100) << provider_name;

        // 100u << 20 is 100 MiB, against a limit of 33554432 bytes, which is 32 MiB. The status is
        // 200, so the limit is shown to hold for replies that are not errors too.
        auto huge = HttpReply::huge(200, 100u << 20);
        models.script_anthropic({huge});
        models.script_gemini({huge});
        auto flooded = generate(LlmRequest::create(std::nullopt, "p", 5));
        ASSERT_FALSE(flooded) << provider_name;
        EXPECT_NE(flooded.error().find("error reading response body: reply too large (over 33554432 bytes)"), std::string::npos)
            << flooded.error();
    }
}

// Through a forward proxy the environment names: a call on a pooled tunnel that the proxy's
// idle time-out closed as the call arrived goes once more and is answered, the service seeing
// it once; a proxy asking for Digest is answered in Digest; a refused tunnel is a failed
// request naming the proxy's status, and an https:// proxy showing a certificate that only
// llmCaFile holds is refused, the file vouching for the model service alone: nothing reaches
// the service.
TEST(Providers, ThroughAProxyCallsSurviveAnIdleCloseAndARefusalIsNamed) {
    // The fake service lives through all parts of a round, so its request count is a running
    // total: 2 after the first part, 3 after the second and still 3 at the end.
    for (const std::string provider_name : {"anthropic", "google"}) {
        FakeModelService models;
        models.use_provider(provider_name);
        models.script_anthropic({FakeModelService::claude_text("ok", 1, 1)});
        models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
        {
            // The block ends the proxy and the variables together. The variables are declared
            // second and so restored first, which means they never name a proxy that is already
            // gone.
            fakes::ConnectProxy proxy;
            const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url()}});
            auto opened = generate(LlmRequest::create(std::nullopt, "p", 5));
            ASSERT_TRUE(opened) << provider_name << ": " << opened.error();
            // The tunnel closes when the next call writes into it, not before, so the client
            // cannot notice while the connection is idle and has to recover in the middle of the
            // call.
            proxy.close_tunnels(fakes::ConnectProxy::Close::AtTheClientsNextBytes);
            auto reply = generate(LlmRequest::create(std::nullopt, "p", 5));
            ASSERT_TRUE(reply) << provider_name << ": " << reply.error();
            EXPECT_EQ(reply->text, "ok") << provider_name;
            EXPECT_EQ(models.server().request_count(), 2u) << provider_name;
            EXPECT_EQ(proxy.closed_tunnels(), 1u) << provider_name;
        }
        // Serves twice: here the proxy's address carries the credentials it asks for, and in the
        // table of refusals below the address comes without them.
        fakes::ConnectProxy::Options asking;
        asking.credentials = "kelo:proxy-pass";
        asking.schemes = {fakes::ConnectProxy::Scheme::Digest};
        {
            fakes::ConnectProxy proxy(asking);
            const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url("kelo:proxy-pass")}});
            auto reply = generate(LlmRequest::create(std::nullopt, "p", 5));
            ASSERT_TRUE(reply) << provider_name << ": " << reply.error();
            // Two requests make one opened tunnel: the first is answered with the Digest
            // challenge, the second carries the answer to it and gets the 200.
            ASSERT_EQ(proxy.requests().size(), 2u) << provider_name;
            EXPECT_TRUE(proxy.requests()[1].ends_with(" 200 Digest")) << proxy.requests()[1];
            EXPECT_EQ(models.server().request_count(), 3u) << provider_name;
        }
        fakes::ConnectProxy::Options refusing;
        refusing.refuse_with = 403;
        fakes::ConnectProxy::Options trusted_only_by_llm_ca_file;
        // The proxy shows the model service's own certificate, which llmCaFile does hold. A
        // refusal therefore proves that the file is not consulted for the proxy.
        trusted_only_by_llm_ca_file.tls = models.certificate();
        struct Refusal {
            fakes::ConnectProxy::Options options;
            const char* message;
            // Requests the proxy has seen by the end of the call. The certificate row expects
            // none, because the TLS handshake with the proxy fails before a request for a tunnel
            // is sent.
            std::size_t connects;
        };
        const Refusal refusals[] = {
            {refusing, "HTTP request failed: error sending request: the proxy refused the connection (403 Forbidden)", 1},
            {asking, "HTTP request failed: error sending request: the proxy asks for credentials (407)", 1},
            {trusted_only_by_llm_ca_file,
             "HTTP request failed: error sending request: the proxy's certificate was refused (self-signed certificate)", 0},
        };
        for (const Refusal& r : refusals) {
            fakes::ConnectProxy proxy(r.options);
            // The address is given without credentials, so the proxy that asks for them is refused
            // an answer after a single request.
            const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url()}});
            auto refused = generate(LlmRequest::create(std::nullopt, "p", 5));
            ASSERT_FALSE(refused) << provider_name;
            EXPECT_EQ(refused.error(), r.message) << provider_name;
            EXPECT_EQ(proxy.requests().size(), r.connects) << provider_name;
        }
        EXPECT_EQ(models.server().request_count(), 3u) << provider_name;
    }
}

}  // namespace
}  // namespace kelo::llm
