// The language-model node end to end: runs started through the registry on the simulated
// desktop, the model answered by the fake model services over loopback TLS.
#include <gtest/gtest.h>

#include <string>

#include "common/display_characters.hpp"
#include "fakes/model_service.hpp"
#include "runtime/test_support.hpp"
#include "workflow/engine/llm.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

using fakes::FakeModelService;

// Runs workflows with model calls from the start command to their complete event and compares what
// came out on three sides: the events, the requests the fake service received, and the log. A test
// scripts its replies first, then starts a catalogue entry by id and collects events until the run
// completes; the script must be in place before the start, as the run calls the model on its own.
// Reply parsing is also checked directly, without a run.
WorkflowNode llm_call(std::string id, std::string prompt, std::string result, std::vector<std::string> images = {},
                      LlmOutputFormat format = LlmOutputFormat::PlainText, std::optional<json> schema = std::nullopt,
                      std::optional<std::string> system = std::nullopt) {
    return WorkflowNode{LlmCallNode{.id = std::move(id),
                                    .description = "Asking the model",
                                    .prompt = std::move(prompt),
                                    .result_variable = std::move(result),
                                    .image_variables = std::move(images),
                                    .system_prompt = std::move(system),
                                    .json_schema = std::move(schema),
                                    .output_format = format}};
}

// Keeps the events in the order sent, so an index into the result means the nth event of that
// name.
std::vector<Event> named(const std::vector<Event>& events, const std::string& name) {
    std::vector<Event> out;
    for (const auto& e : events) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

// Used both in the workflow and in the expected request, so the test shows that the schema reaches
// the provider unchanged.
const json kSchema = {{"type", "object"}, {"properties", {{"tooth", {{"type", "integer"}}}}}};

// Members are built in the order written and destroyed in reverse. debug_ comes first, so its
// environment scope outlives the logger, the fake service and the catalogue.
class LlmNode : public RunFixture {
protected:
    void SetUp() override {
        // Starts each test with the variable given no value, before the base set-up runs, so a
        // setting in the developer's own shell cannot change what gets logged.
        debug_.emplace("KELO_DEBUG_LLM", std::nullopt);
        RunFixture::SetUp();
    }

    // Optional so that a test can end one environment scope and open another partway through.
    std::optional<framework::testing::ScopedEnv> debug_;
    runtime::testing::ScopedRecordingLogger logs_;
    FakeModelService models_;
    // Image entries such as "shot" are names of variables, not image data; the data comes with the
    // start call. "json-reply" asks for JSON without a schema, and its message puts brackets of
    // its own around the parsed value.
    registry::ScopedCatalogue catalogue_{{
        definition("two-calls",
                   WorkflowNode::sequence("root", "Ask twice",
                                          {
                                              llm_call("first", "Chart for {{patient}}", "chart", {}, LlmOutputFormat::Json, kSchema),
                                              llm_call("second", "Say a word", "word"),
                                              WorkflowNode::message("show", "A={{chart}} B={{word}}"),
                                          })),
        definition("one-image", llm_call("look", "What is on screen?", "seen", {"shot"}, LlmOutputFormat::Markdown,
                                         std::nullopt, "You read screens")),
        definition("two-images", llm_call("look", "Compare", "seen", {"before", "after"})),
        definition("json-reply", WorkflowNode::sequence("root", "Parse",
                                                        {llm_call("parse", "p", "parsed", {}, LlmOutputFormat::Json),
                                                         WorkflowNode::message("show", "[{{parsed}}]")})),
    }};
};

TEST(ParseLlmReply, ByOutputFormat) {
    // Parsing the whole text has to win over hunting for braces: in "[{"a":1},{"b":2}]" the
    // outermost braces enclose {"a":1},{"b":2}, which is not JSON, and in "see {x}" they are only
    // part of a string. Fences and surrounding prose are handled as well, and text that yields no
    // JSON comes back as a trimmed string. The other formats only trim, even when the text is a
    // JSON object.
    const std::vector<std::tuple<std::string, LlmOutputFormat, json>> cases = {
        {"Here:\n```json\n{\"a\": [1]}\n```", LlmOutputFormat::Json, json{{"a", json::array({1})}}},
        {"  [1, 2] ", LlmOutputFormat::Json, json::array({1, 2})},
        {"[{\"a\":1},{\"b\":2}]", LlmOutputFormat::Json, json::parse(R"([{"a":1},{"b":2}])")},
        {" [1, 2, {\"k\":\"v\"}]\n", LlmOutputFormat::Json, json::parse(R"([1, 2, {"k":"v"}])")},
        {"\"see {x}\"", LlmOutputFormat::Json, "see {x}"},
        {"```json\n[{\"a\":1},{\"b\":2}]\n```", LlmOutputFormat::Json, json::parse(R"([{"a":1},{"b":2}])")},
        {"The chart: {\"a\": 1}. Done.", LlmOutputFormat::Json, json{{"a", 1}}},
        {" 42 ", LlmOutputFormat::Json, 42},
        {"  not json at all \n", LlmOutputFormat::Json, "not json at all"},
        {"```json```", LlmOutputFormat::Json, "```json```"},
        {"  word  ", LlmOutputFormat::PlainText, "word"},
        {" {\"a\":1} ", LlmOutputFormat::Markdown, "{\"a\":1}"},
    };
    for (const auto& [text, format, expected] : cases) EXPECT_EQ(engine::parse_llm_json_reply(text, format), expected) << text;
}

TEST_F(LlmNode, TwoCallsCountTheirUsageAndSendOneCostEventEach) {
    // Replies are used in the order given, one for each call: 1000 + 50 input tokens and 200 + 7
    // output tokens make the totals below.
    models_.script_gemini({FakeModelService::gemini_text("Sure:\n```json\n{\"tooth\": 3}\n```", 1000, 200),
                           FakeModelService::gemini_text("  hello  ", 50, 7)});
    const auto id = start("two-calls", {{"patient", "Jane"}});
    const auto events = events_until_complete();

    const auto complete = events.back().payload;
    EXPECT_EQ(complete["success"], true) << complete.dump();
    EXPECT_EQ(complete["llm_calls"], 2);
    EXPECT_EQ(complete["llm_input_tokens"], 1050);
    EXPECT_EQ(complete["llm_output_tokens"], 207);
    // Both calls fit 1.25 micro-dollars per input token and 10 per output token: 1000 * 1.25 + 200
    // * 10 = 3250, and 50 * 1.25 + 7 * 10 = 132.5. The exact total, 3382.5, falls on a half, so
    // adding in another way or rounding each call first can shift the result by one.
    EXPECT_EQ(complete["llm_cost_micro_usd"], 3382);  // 0.00325 + 0.0001325 dollars, summed as doubles

    const auto costs = named(events, "cost:event");
    ASSERT_EQ(costs.size(), 2u);
    json first = costs[0].payload;
    // The metadata holds the execution id, which is known only once the run has started, so it is
    // taken out here and compared separately.
    first.erase("metadata");
    EXPECT_EQ(first, json::parse(R"({"service":"workflow_llm","provider":"google","model":"gemini-2.5-pro",)"
                                 R"("inputTokens":1000,"outputTokens":200,"audioMs":0,"costMicroUsd":3250})"));
    EXPECT_EQ(costs[0].payload["metadata"], (json{{"execution_id", id}, {"node_id", "first"}, {"workflow_id", "two-calls"}}));
    EXPECT_EQ(costs[1].payload["metadata"]["node_id"], "second");
    EXPECT_FALSE(costs[1].payload.contains("appointmentId"));

    const auto messages = named(events, "workflow:message");
    ASSERT_EQ(messages.size(), 1u);
    // The chart was stored as parsed JSON without its prose and fence, and renders in compact
    // form; the plain text lost its outer spaces.
    EXPECT_EQ(messages[0].payload["message"], "A={\"tooth\":3} B=hello");

    const auto starts = named(events, "workflow:node_start");
    // Index 0 is the enclosing sequence, so the first model call is at 1. Its event carries a
    // fixed text in place of the node's own "Asking the model".
    EXPECT_EQ(starts[1].payload["description"], "Thinking with AI...");
    const auto lines = thinking(events);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Analysis complete, stored as 'chart'"), lines.end());

    const auto calls = models_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].prompt, "Chart for Jane");
    // The JSON call sends a type and schema and no token limit, while the plain call below sends
    // only a limit.
    EXPECT_EQ(calls[0].generation_config, (json{{"responseMimeType", "application/json"}, {"responseJsonSchema", kSchema}}));
    EXPECT_EQ(calls[1].generation_config, (json{{"maxOutputTokens", 32768}}));
    EXPECT_FALSE(calls[1].system);
    EXPECT_EQ(models_.protocol_problems(), std::vector<std::string>{});

    // The key must not show up at any level. The reply's content and the rendered prompt are
    // barred from Info upward only, so lower levels may carry them.
    for (const auto& line : logs_->lines()) {
        EXPECT_EQ(line.message.find(models_.key()), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("test-model-key"), std::string::npos) << line.message;
        if (line.level >= log::Level::Info) {
            EXPECT_EQ(line.message.find("tooth"), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find("Chart for Jane"), std::string::npos) << line.message;
        }
    }
}

TEST_F(LlmNode, ImagesComeFromVariablesInOrderWithTheirTokenLimit) {
    models_.use_provider("anthropic");
    models_.script_anthropic({FakeModelService::claude_text("a dialog", 10, 2)});
    // Goes through the raw command because the run needs an appointment id next to its variables;
    // that id must come out again in the cost event.
    auto started = call("start_workflow",
                        {{"workflowId", "one-image"}, {"variables", {{"shot", "SHOTDATA"}}}, {"appointmentId", "appt-9"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true) << events.back().payload.dump();
    EXPECT_EQ(named(events, "workflow:node_start")[0].payload["description"], "Analyzing screenshot(s) with AI...");
    EXPECT_EQ(named(events, "cost:event")[0].payload["provider"], "anthropic");
    EXPECT_EQ(named(events, "cost:event")[0].payload["model"], "claude-sonnet-4-6");
    EXPECT_EQ(named(events, "cost:event")[0].payload["appointmentId"], "appt-9");

    // Only one reply was scripted and the first run has used it, so this run relies on the fake
    // still answering once its script is spent.
    start("two-images", {{"before", "BEFORE"}, {"after", "AFTER"}});
    events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true);
    const auto lines = thinking(events);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Sending 2 screenshot(s) to AI for visual analysis..."), lines.end());

    const auto calls = models_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].images, std::vector<std::string>{"SHOTDATA"});
    EXPECT_EQ(calls[0].max_tokens, 8192u);
    EXPECT_EQ(calls[0].system, "You read screens");
    // The order is that of the node's image_variables. Sorting by variable name would put "after"
    // first.
    EXPECT_EQ(calls[1].images, (std::vector<std::string>{"BEFORE", "AFTER"}));
    EXPECT_EQ(calls[1].max_tokens, 32768u);
    EXPECT_EQ(models_.protocol_problems(), std::vector<std::string>{});
}

TEST_F(LlmNode, FailuresEndTheNodeWithoutUsageOrCostEvent) {
    struct Case {
        std::string workflow;
        json variables;
        std::optional<std::string> provider;
        std::string error;
    };
    // A single reply is enough: the first two cases fail before any request is sent, so the 500 is
    // still waiting for the third.
    models_.script_gemini({FakeModelService::api_error(500)});
    // The provider stays set from one case to the next, which is why the last case has to switch
    // back to "google" after "openai". The service's error body is passed on whole inside the
    // run's error text.
    const std::vector<Case> cases = {
        {"two-images", {{"before", "B"}}, std::nullopt, "Variable error: Image variable 'after' not found in context"},
        {"json-reply", json::object(), "openai", "LLM call failed: Unsupported LLM_PROVIDER: openai"},
        {"json-reply", json::object(), "google",
         R"(LLM call failed: API error: {"error":{"code":500,"message":"refused by the fake"}})"},
    };
    for (const auto& c : cases) {
        // A case without a provider leaves the current one in place.
        if (c.provider) models_.use_provider(*c.provider);
        start(c.workflow, c.variables);
        const auto events = events_until_complete();
        const auto& complete = events.back().payload;
        EXPECT_EQ(complete["error"], c.error);
        EXPECT_EQ(complete["llm_calls"], 0);
        EXPECT_EQ(complete["llm_input_tokens"], 0);
        EXPECT_TRUE(named(events, "cost:event").empty());
    }
    EXPECT_EQ(models_.calls().size(), 1u);  // only the last case reached the service
}

// A model service's (or its gateway's) error body reaches the run's "workflow:complete" with
// each control and format character shown as an escape.
TEST_F(LlmNode, TheCompleteEventShowsTheServicesControlAndFormatCharactersEscaped) {
    for (const auto& c : display::characters()) {
        // Placed between two words, the character cannot be lost to trimming at either end of the
        // body.
        models_.script_gemini({fakes::HttpReply::text(503, "before" + c.raw + "after")});
        start("json-reply");
        const auto events = events_until_complete();
        EXPECT_EQ(events.back().payload["error"], "LLM call failed: API error: before" + c.shown + "after") << c.name;
    }
}

TEST_F(LlmNode, ReplyThatIsNotJsonIsStoredTrimmedAndLoggedWithoutItsText) {
    models_.script_gemini({FakeModelService::gemini_text("  The patient has gingivitis.  ", 5, 5)});
    start("json-reply");
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true);
    EXPECT_EQ(named(events, "workflow:message")[0].payload["message"], "[The patient has gingivitis.]");
    // Without this flag the test would pass even if the line were never logged, since the checks
    // inside the loop would simply not run.
    bool logged = false;
    for (const auto& line : logs_->lines()) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (line.message.rfind("[LLM] Failed to parse JSON: ", 0) == 0) {
            logged = true;
            EXPECT_EQ(line.level, log::Level::Error);
            // The size is that of the untrimmed reply: 27 characters of text and two spaces on
            // either side make 31. The stored value above has only the 27.
            EXPECT_NE(line.message.find("Raw text (31 bytes, body omitted)"), std::string::npos) << line.message;
        }
        if (line.level >= log::Level::Info) {
            EXPECT_EQ(line.message.find("gingivitis"), std::string::npos) << line.message;
        }
    }
    EXPECT_TRUE(logged);
}

// The reply's text reaches the log only while KELO_DEBUG_LLM is on, at debug level too.
TEST_F(LlmNode, RawResponseLineCarriesTheTextOnlyWhileDebuggingModelCalls) {
    const std::string text = "  The patient has gingivitis.  ";
    for (const bool debug : {false, true}) {
        // The old scope must end before the new one begins; ended later, it could put back the
        // earlier setting over the new one.
        debug_.reset();
        debug_.emplace("KELO_DEBUG_LLM", debug ? std::optional<std::string>("1") : std::nullopt);
        // Both runs happen in one process with a different setting each, so the setting must be
        // read anew and not remembered from the first call.
        models_.script_gemini({FakeModelService::gemini_text(text, 5, 5)});
        start("json-reply");
        EXPECT_EQ(events_until_complete().back().payload["success"], true);
    }
    std::vector<std::string> raw_lines;
    for (const auto& line : logs_->lines()) {
        if (line.message.rfind("[LLM node=parse] Raw response: ", 0) == 0) {
            EXPECT_EQ(line.level, log::Level::Debug);
            raw_lines.push_back(line.message);
        }
    }
    // The first line is from the run with debugging off and gives only the size; the second gives
    // the text, outer spaces included.
    EXPECT_EQ(raw_lines, (std::vector<std::string>{"[LLM node=parse] Raw response: <31 bytes>",
                                                   "[LLM node=parse] Raw response: " + text}));
}

TEST_F(LlmNode, ReplyThatIsAnArrayOfObjectsIsStoredAsTheArray) {
    models_.script_gemini({FakeModelService::gemini_text("[{\"tooth\":3},{\"tooth\":4}]\n", 5, 5)});
    start("json-reply");
    const auto events = events_until_complete();
    EXPECT_EQ(events.back().payload["success"], true);
    // The outer brackets belong to the message template and the inner ones to the array, which
    // shows that the whole array was kept and not just one object from it.
    EXPECT_EQ(named(events, "workflow:message")[0].payload["message"], R"([[{"tooth":3},{"tooth":4}]])");
    for (const auto& line : logs_->lines()) EXPECT_EQ(line.message.find("Failed to parse JSON"), std::string::npos);
}

TEST_F(LlmNode, ReplyThatNeverCompletesIsAbandonedByCancel) {
    models_.script_gemini({fakes::HttpReply::stalled()});
    const auto id = start("json-reply");
    // Waits until the request has reached the service; a cancel sent sooner could end the run
    // before the call and leave the stalled transfer untested.
    ASSERT_TRUE(models_.wait_for_calls(1));
    // An empty error means that the command itself succeeded; the cancellation shows up in the
    // run's complete event.
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", id}})), "");
    const auto events = events_until_complete();
    const auto& complete = events.back().payload;
    EXPECT_EQ(complete["error"], "Cancelled");
    EXPECT_EQ(complete["llm_calls"], 0);
    EXPECT_TRUE(named(events, "cost:event").empty());
    // The complete event must be the last one, so a run abandoned in mid-call sends nothing
    // afterwards.
    EXPECT_TRUE(no_more_events());
    // The cancel ends the transfer itself: the model service sees its connection closed.
    EXPECT_TRUE(models_.server().wait_for_ended_connections(1));
}

}  // namespace
}  // namespace kelo::workflow::testing
