/*
 * Pins the exact text that two LLM providers send, log and read, by calling their pure functions
 * directly, with no network in between. On the way out, an LlmRequest becomes a request body and,
 * for the log, a masked record; both are dumped to compact JSON and compared as whole strings, so
 * a moved key fails as surely as a wrong value. On the way in, literal reply text goes through the
 * readers, which return either a parsed record or an error whose wording is checked too. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/providers/anthropic.hpp"
#include "llm/providers/gemini_records.hpp"
#include "llm/providers/google.hpp"
#include "support/json.hpp"

namespace kelo::llm::providers {
namespace {

// The body keeps its keys in the order the provider builds them (model, max_tokens, messages, and
// so on), unlike the log record below, which is sorted. A change of JSON type that sorts keys
// would break this string comparison.
TEST(AnthropicBody, KeysInOrderImagesBeforeTextSystemOnlyWhenGiven) {
    auto request = LlmRequest::with_images(std::nullopt, "Read this", {"AAA", "BBB", "CCC"}, 8192);
    request.generation_config = nlohmann::json{{"temperature", 0.5}};  // not the Anthropic provider's business
    EXPECT_EQ(support::dump_compact(anthropic::request_body(request)),
              R"({"model":"claude-sonnet-4-6","max_tokens":8192,"messages":[{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBB"}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"CCC"}},)"
              R"({"type":"text","text":"Read this"}]}],"thinking":{"type":"disabled"}})");
    // An empty system prompt still counts as given: "" is sent as "system":"", while the
    // std::nullopt above leaves the key out altogether.
    EXPECT_EQ(support::dump_compact(anthropic::request_body(LlmRequest::create("", "hi", 5))),
              R"({"model":"claude-sonnet-4-6","max_tokens":5,"messages":[{"role":"user","content":[)"
              R"({"type":"text","text":"hi"}]}],"system":"","thinking":{"type":"disabled"}})");
}

// The record is derived from the finished body, not from the request, so it shows what is really
// sent. The body has no system key here, yet the record writes null, which lets a log reader tell
// "none" from an empty prompt.
TEST(AnthropicBody, LogRecordIsSortedMasksImagesAndShowsNullSystem) {
    // The mask reports the length of the base64 text itself, 1234 characters here, not the size of
    // the decoded image.
    const auto request = LlmRequest::with_images(std::nullopt, "p", {std::string(1234, 'x')}, 10);
    const auto record = anthropic::request_log_record(anthropic::request_body(request), "https://h/v1/messages");
    EXPECT_EQ(support::dump_compact(record),
              R"({"anthropic_api_url":"https://h/v1/messages","anthropic_version":"2023-06-01","max_tokens":10,)"
              R"("messages":[{"content":[{"source":{"data":"<1234 bytes base64 omitted>","media_type":"image/png",)"
              R"("type":"base64"},"type":"image"},{"text":"p","type":"text"}],"role":"user"}],)"
              R"("model":"claude-sonnet-4-6","system":null,"thinking":{"type":"disabled"}})");
}

TEST(AnthropicReply, ReadsFirstTextBlockAndRefusesOtherShapes) {
    // The first block puts "text" before "type", so the reader must not depend on the type coming
    // first. The extra cache_read_input_tokens key is tolerated, and the absent stop_reason reads
    // as empty.
    auto two = anthropic::read_reply(
        R"({"id":"m","model":"x","content":[{"text":"first","type":"text"},{"type":"text","text":"second"}],)"
        R"("usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":9}})");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->text, "first");
    EXPECT_EQ(two->input_tokens, 3u);
    EXPECT_FALSE(two->stop_reason);

    // Each pair holds a body and the start of its error. Where the prefix ends after the colon,
    // the detail is left free. A block of another type fails the whole parse instead of being
    // skipped. The last body does parse, null stop_reason included, and fails later for want of
    // text, so its message lacks the parse prefix.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"id":"m","model":"x","content":[{"type":"tool_use","id":"t"}],"usage":{"input_tokens":1,"output_tokens":1}})",
         "Failed to parse response: "},
        {R"({"id":"m","model":"x","content":[{"type":"thinking"}],"usage":{"input_tokens":1,"output_tokens":1}})",
         "Failed to parse response: "},
        {R"({"id":"m","model":"x","content":[{"type":"text","text":"a"}]})", "Failed to parse response: missing field `usage`"},
        {R"({"model":"x","content":[],"usage":{"input_tokens":1,"output_tokens":1}})", "Failed to parse response: missing field `id`"},
        {R"({"id":"m","model":"x","content":[],"usage":{"input_tokens":-1,"output_tokens":1}})", "Failed to parse response: "},
        {R"({"id":"m","model":"x","content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})",
         "No text content in response"},
    };
    // A text cut inside a surrogate pair: its half reads as U+FFFD.
    auto cut = anthropic::read_reply(
        R"({"id":"m","model":"x","content":[{"type":"text","text":"ok \ud83e"}],"usage":{"input_tokens":1,"output_tokens":1}})");
    ASSERT_TRUE(cut) << cut.error();
    // These three bytes are U+FFFD in UTF-8; the text before the broken escape survives.
    EXPECT_EQ(cut->text, "ok \xEF\xBF\xBD");

    for (const auto& [body, prefix] : failures) {
        auto reply = anthropic::read_reply(body);
        ASSERT_FALSE(reply) << body;
        EXPECT_EQ(reply.error().substr(0, prefix.size()), prefix) << reply.error();
    }
}

// A reply whose mistyped value is a 10 MiB string: the error (logged, and the model call's
// error) names its beginning only.
TEST(AnthropicReply, AMistypedHugeStringIsQuotedByItsBeginning) {
    // 10 << 20 is 10 * 1048576 = 10485760, the byte count that the error must report below.
    const std::string huge(10u << 20, 'a');
    // The string stands where the usage object belongs, which gives the "invalid type ... expected
    // struct" wording.
    auto reply = anthropic::read_reply(R"({"id":"m","model":"x","content":[],"usage":")" + huge + R"("})");
    ASSERT_FALSE(reply);
    // The expected prefix is exactly 40 characters long, so the cut length must change along with
    // the wording.
    EXPECT_EQ(reply.error().substr(0, 40), R"(Failed to parse response: invalid type: )");
    // The count is that of the full value, not of the quoted beginning. On failure just 400
    // characters are printed, so that a regression doesn't flood the test output.
    EXPECT_NE(reply.error().find("\u2026 (10485760 bytes in all), expected struct"), std::string::npos) << reply.error().substr(0, 400);
    EXPECT_LT(reply.error().size(), 512u);
}

TEST(Costs, FixedPricesPerMillionTokens) {
    // This sum alone would also fit other price splits. Together with the next check it fixes 3
    // per million input tokens and 15 per million output tokens: 1000 * 3 / 1e6 + 500 * 15 / 1e6 =
    // 0.003 + 0.0075 = 0.0105.
    EXPECT_DOUBLE_EQ(anthropic::cost_usd(1'000'000, 1'000'000), 18.0);
    EXPECT_DOUBLE_EQ(anthropic::cost_usd(1'000, 500), 0.0105);
    EXPECT_DOUBLE_EQ(google::cost_usd(1'000'000, 0), 1.25);
    EXPECT_DOUBLE_EQ(google::cost_usd(0, 1'000'000), 10.0);
    EXPECT_EQ(google::cost_usd(0, 0), 0.0);
}

// Runs both steps of the Gemini path, request to typed record and record to JSON, and returns the
// text to compare. The request is taken by value so it can be moved into the record.
std::string gemini_body(LlmRequest request) { return support::dump_compact(google::to_json(google::request_body(std::move(request)))); }

TEST(GeminiBody, PartsSystemAndDefaultConfig) {
    EXPECT_EQ(gemini_body(LlmRequest::create(std::nullopt, "hi", 100)),
              R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":100}})");
    // Empty strings are kept: an empty system prompt still yields a systemInstruction, and an
    // empty prompt still yields a closing text part after the images.
    EXPECT_EQ(gemini_body(LlmRequest::with_images("", "", {"I1", "I2", "I3"}, 7)),
              R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"I1"}},)"
              R"({"inlineData":{"mimeType":"image/png","data":"I2"}},{"inlineData":{"mimeType":"image/png","data":"I3"}},)"
              R"({"text":""}]}],"systemInstruction":{"role":"user","parts":[{"text":""}]},"generationConfig":{"maxOutputTokens":7}})");
}

// The record's own fields come out in a fixed order, while free-form JSON such as tools is sorted
// by key, because nlohmann::json stores objects sorted: {"z":1,"a":2} is sent as {"a":2,"z":1}.
// The empty safetySettings array is sent, not treated as absent.
TEST(GeminiBody, EveryFieldInItsPlace) {
    auto request = LlmRequest::create("sys", "p", 1);
    request.cached_content = "cachedContents/1";
    request.tools = nlohmann::json::parse(R"([{"z":1,"a":2}])");
    request.tool_config = nlohmann::json{{"mode", "AUTO"}};
    request.safety_settings = nlohmann::json::array();
    EXPECT_EQ(gemini_body(std::move(request)),
              R"({"contents":[{"role":"user","parts":[{"text":"p"}]}],"tools":[{"a":2,"z":1}],"toolConfig":{"mode":"AUTO"},)"
              R"("safetySettings":[],"systemInstruction":{"role":"user","parts":[{"text":"sys"}]},)"
              R"("generationConfig":{"maxOutputTokens":1},"cachedContent":"cachedContents/1"})");
}

// A config that can be read replaces the default whole, so {"temperature":0.2} is sent without the
// request's limit of 64, and an explicit null limit leaves {}. One that cannot be read, through a
// mistyped value, a negative limit or a thinkingConfig without its level, is dropped whole in
// favour of that limit. Unknown keys such as candidateCount are just left out. An array is read by
// position and needs all eight elements, hence [10] falls back.
TEST(GeminiBody, GenerationConfigCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"responseMimeType":"application/json","responseJsonSchema":{"properties":{"b":{},"a":{}}}})",
         R"({"responseMimeType":"application/json","responseJsonSchema":{"properties":{"a":{},"b":{}}}})"},
        {R"({"temperature":"warm"})", R"({"maxOutputTokens":64})"},
        {R"({"topK":5,"candidateCount":2})", R"({"topK":5})"},
        {R"({"maxOutputTokens":null})", R"({})"},
        {R"({"topP":0.95,"maxOutputTokens":512})", R"({"maxOutputTokens":512,"topP":0.95})"},
        {R"({"temperature":0.2})", R"({"temperature":0.2})"},
        {R"({"thinkingConfig":{}})", R"({"maxOutputTokens":64})"},
        {R"({"thinkingConfig":{"thinkingLevel":"low"}})", R"({"thinkingConfig":{"thinkingLevel":"low"}})"},
        {R"({"maxOutputTokens":-1})", R"({"maxOutputTokens":64})"},
        {R"("text")", R"({"maxOutputTokens":64})"},
        {R"([10,null,null,null,null,null,null,null])", R"({"maxOutputTokens":10})"},
        {R"([10])", R"({"maxOutputTokens":64})"},
    };
    for (const auto& [config, sent] : cases) {
        auto request = LlmRequest::create(std::nullopt, "p", 64);
        request.generation_config = nlohmann::json::parse(config);
        const auto body = google::to_json(google::request_body(std::move(request)));
        EXPECT_EQ(support::dump_compact(body.at("generationConfig")), sent) << config;
    }
}

// Here the body is nested under "request", whereas the Anthropic record puts its fields at the top
// level. Keys are sorted at every depth shown.
TEST(GeminiBody, LogRecordMasksImagesAndHasNoQuery) {
    const auto body = google::request_body(LlmRequest::with_images("s", "p", {"ABCD"}, 3));
    const auto record = google::request_log_record(body, "https://h/v1/publishers/google/models/gemini-2.5-pro:generateContent");
    EXPECT_EQ(support::dump_compact(record),
              R"({"google_api_url":"https://h/v1/publishers/google/models/gemini-2.5-pro:generateContent",)"
              R"("model":"gemini-2.5-pro","request":{"contents":[{"parts":[{"inlineData":{"data":"<4 bytes base64 omitted>",)"
              R"("mimeType":"image/png"}},{"text":"p"}],"role":"user"}],"generationConfig":{"maxOutputTokens":3},)"
              R"("systemInstruction":{"parts":[{"text":"s"}],"role":"user"}}})");
}

TEST(GeminiReply, ReadsPartsAndSkipsUnknownKeys) {
    auto reply = google::read_response(
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"x","thought":true},{"inlineData":{"mimeType":"a","data":"b"}}]},)"
        R"("finishReason":"STOP","safetyRatings":[]}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,)"
        R"("totalTokenCount":3,"promptTokensDetails":[]},"modelVersion":"v"})");
    ASSERT_TRUE(reply) << reply.error().text();
    // The candidates are optional, so this must stop the test before the dereference below.
    ASSERT_TRUE(reply->candidates);
    EXPECT_EQ(google::first_text_part((*reply->candidates)[0].content.parts), "x");
    EXPECT_EQ(reply->usage_metadata->candidates_token_count, 2u);

    auto cut = google::read_response(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok \ud83e"}]}}]})");
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(google::first_text_part((*cut->candidates)[0].content.parts), "ok \xEF\xBF\xBD");

    // An explicit null is accepted and reads the same as a missing key.
    auto nulls = google::read_response(R"({"candidates": null, "usageMetadata": null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->candidates || nulls->usage_metadata);

    // Empty parts are valid to the reader; the failure comes from require_text, once
    // first_text_part has found nothing.
    auto empty_parts = google::read_response(R"({"candidates": [{"content": {"role": "model", "parts": []}, "finishReason": "STOP"}]})");
    ASSERT_TRUE(empty_parts);
    EXPECT_EQ(google::require_text(google::first_text_part((*empty_parts->candidates)[0].content.parts)).error(),
              "No text content in response");
    EXPECT_EQ(google::first_text_part({google::GeminiTextPart{"a"}, google::GeminiTextPart{"b"}}), "a");
}

// Each case needs its fragment somewhere in the error, not at the start. The repeated candidates
// key must be caught while the text is being read, since a parsed nlohmann::json object would
// already have merged the two. Arrays are accepted in place of objects by position, so [[]] fails
// for its length, one element instead of two, and [1,2] lacks the third usage count.
TEST(GeminiReply, ReadingErrorsNameTheRecord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"candidates":[{"finishReason":"STOP"}]})", "missing field `content`"},
        {R"({"candidates":[{"content":{"parts":[]}}]})", "missing field `role`"},
        {R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1}})", "missing field `totalTokenCount`"},
        {R"({"usageMetadata":{"promptTokenCount":-1,"candidatesTokenCount":1,"totalTokenCount":1}})", "u32"},
        {R"({"usageMetadata":{"promptTokenCount":1.5,"candidatesTokenCount":1,"totalTokenCount":1}})", "u32"},
        {R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"f"}}]}}]})",
         "data did not match any variant of untagged enum GeminiPart"},
        {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates`"},
        {R"([[]])", "struct GeminiResponse with 2 elements"},
        {R"({"candidates":"x"})", "a sequence"},
        {R"({"usageMetadata":[1,2]})", "struct GeminiUsageMetadata with 3 elements"},
    };
    for (const auto& [text, part] : cases) {
        auto reply = google::read_response(text);
        ASSERT_FALSE(reply) << text;
        EXPECT_NE(reply.error().text().find(part), std::string::npos) << text << " -> " << reply.error().text();
    }
}

}  // namespace
}  // namespace kelo::llm::providers
