// The seven workflow events as the web views receive them: names, key order, nulls, counters,
// micro-dollars, and texts that are not valid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "context_fixture.hpp"
#include "workflow/events.hpp"
#include "workflow/usage.hpp"

namespace kelo::workflow {
namespace {

// Drives the emit methods of WorkflowContext, its static emit_cancelled and the free
// emit_workflow_event, then reads back what was sent, one text line per event, with next_line().
// Lines are compared as whole strings, so key order, nulls and number format are part of what is
// checked. Events come out in the order they were emitted, so the next_line() calls must follow
// that same order. The context keeps the completed-node count between calls, while costs are
// passed in per completion. The last test checks the dollar conversion alone, with no context.
constexpr const char* kId = "0b7e4f7e-5d3c-4a8e-9a55-0d8c2b1f6e01";

// Builds the expected envelope by joining text, with no escaping and no parsing. The payload goes
// in verbatim, so a caller must pass finished JSON with its keys already in the order the event
// writes them; a JSON comparison would not notice swapped keys.
std::string line(const std::string& event, const std::string& payload) {
    return "{\"event\":\"" + event + "\",\"payload\":" + payload + "}";
}

using EventsTest = testing::ContextFixture;

// Two of three nodes run to the end here. Only emit_node_complete raises the counter, and it does
// so before writing its event, so the four node events report 0, 1, 1 and 2. The thinking and
// message events carry no counter at all.
TEST_F(EventsTest, ProgressEventsCarryTheirKeysInOrder) {
    WorkflowContext ctx = make_context(3);
    ctx.emit_started("Perio Charting", 3);
    ctx.emit_node_start("perio-format", "Formatting measurements for review");
    ctx.emit_thinking("Formatting measurements for review");
    ctx.emit_node_complete("perio-format", "Formatting measurements for review");
    // The placeholder belongs to the description and is reported as written; emitting an event
    // does not substitute variables.
    ctx.emit_node_start("perio-summary-msg", "Message user: {{formatted_chart}}");
    ctx.emit_message("Upper Poc Buccal: 3 2 3");
    ctx.emit_node_complete("perio-summary-msg", "Message user: {{formatted_chart}}");

    // The id is the first key of each payload checked here, so this fragment is placed right after
    // the opening brace.
    const std::string id = std::string("\"execution_id\":\"") + kId + "\"";
    EXPECT_EQ(next_line(), line("workflow:started", "{" + id + ",\"workflow_name\":\"Perio Charting\",\"total_nodes\":3}"));
    EXPECT_EQ(next_line(), line("workflow:node_start", "{" + id +
                                                           ",\"node_id\":\"perio-format\",\"description\":\"Formatting "
                                                           "measurements for review\",\"completed_nodes\":0,\"total_nodes\":3}"));
    EXPECT_EQ(next_line(), line("workflow:thinking", "{" + id + ",\"text\":\"Formatting measurements for review\"}"));
    EXPECT_EQ(next_line(), line("workflow:node_complete", "{" + id +
                                                              ",\"node_id\":\"perio-format\",\"description\":\"Formatting "
                                                              "measurements for review\",\"completed_nodes\":1,\"total_nodes\":3}"));
    EXPECT_EQ(next_line(), line("workflow:node_start", "{" + id +
                                                           ",\"node_id\":\"perio-summary-msg\",\"description\":\"Message user: "
                                                           "{{formatted_chart}}\",\"completed_nodes\":1,\"total_nodes\":3}"));
    EXPECT_EQ(next_line(), line("workflow:message", "{" + id + ",\"message\":\"Upper Poc Buccal: 3 2 3\"}"));
    EXPECT_EQ(next_line(), line("workflow:node_complete", "{" + id +
                                                              ",\"node_id\":\"perio-summary-msg\",\"description\":\"Message "
                                                              "user: {{formatted_chart}}\",\"completed_nodes\":2,\"total_nodes\":3}"));
    // The field holds the same number as the last node_complete event.
    EXPECT_EQ(ctx.completed_nodes, 2u);
}

// A node inside a loop can complete more than once, so the count may pass the total. With a total
// of 1 and three completions the last event reads 3 of 1; clamping the counter would break this.
TEST_F(EventsTest, CompletedNodesIsNotLimitedByTheTotal) {
    WorkflowContext ctx = make_context(1);
    for (int i = 0; i < 3; ++i) ctx.emit_node_complete("body", "Loop body");
    EXPECT_EQ(ctx.completed_nodes, 3u);
    // These two reads discard the events for counts 1 and 2, so that the check below sees the
    // third.
    next_line();
    next_line();
    EXPECT_NE(next_line().find("\"completed_nodes\":3,\"total_nodes\":1"), std::string::npos);
}

// An absent option keeps its key and gets null, so a receiver can rely on both keys being there.
// The payload is built by hand and sent through emit_workflow_event, without a context.
TEST_F(EventsTest, APromptWritesAbsentOptionsAsNull) {
    WorkflowPromptPayload bare{kId, "Continue?", std::nullopt, std::nullopt};
    emit_workflow_event(*app_, kEventPrompt, bare.to_json());
    WorkflowPromptPayload full{kId, "Pick one", std::vector<std::string>{"yes", "no"}, "choice"};
    emit_workflow_event(*app_, kEventPrompt, full.to_json());
    const std::string id = std::string("\"execution_id\":\"") + kId + "\"";
    EXPECT_EQ(next_line(), line("workflow:prompt", "{" + id + ",\"message\":\"Continue?\",\"options\":null,\"prompt_type\":null}"));
    EXPECT_EQ(next_line(),
              line("workflow:prompt", "{" + id + ",\"message\":\"Pick one\",\"options\":[\"yes\",\"no\"],\"prompt_type\":\"choice\"}"));
}

// The cost fields are converted to whole micro-dollars: 0.0000025 USD is 2.5 micro-dollars and is
// written as 3. The audio cost is not set anywhere; it is derived from the duration, and 60000 ms
// gives 4800.
TEST_F(EventsTest, CompletionReportsUsageInMicroDollars) {
    WorkflowContext ctx = make_context();
    WorkflowUsage usage;
    usage.llm_cost_usd = 0.0000025;
    usage.deepgram_audio_ms = 60000;
    usage.llm_input_tokens = 1200;
    usage.llm_output_tokens = 80;
    usage.llm_calls = 2;
    ctx.usage.llm_calls = 99;  // the completion reports the usage it is given, not the context's
    ctx.emit_complete("system-perio-charting", "Perio Charting", true, "Perio chart saved successfully.", std::nullopt, 52017,
                      usage);
    // The failed run swaps the nulls: result is null and error holds the text. A default
    // WorkflowUsage must yield zeros for each usage key rather than leaving keys out.
    ctx.emit_complete("system-perio-charting", "Perio Charting", false, std::nullopt,
                      "Step execution failed: Element not found: OK", 7, WorkflowUsage{});
    // Both completions share this opening part; it ends with a comma because the differing keys
    // are appended directly.
    const std::string head = std::string("{\"execution_id\":\"") + kId +
                             "\",\"workflow_id\":\"system-perio-charting\",\"workflow_name\":\"Perio Charting\",";
    EXPECT_EQ(next_line(), line("workflow:complete",
                                head + "\"success\":true,\"result\":\"Perio chart saved successfully.\",\"error\":null,"
                                       "\"elapsed_ms\":52017,\"llm_input_tokens\":1200,\"llm_output_tokens\":80,\"llm_calls\":2,"
                                       "\"deepgram_audio_ms\":60000,\"llm_cost_micro_usd\":3,\"deepgram_cost_micro_usd\":4800}"));
    EXPECT_EQ(next_line(), line("workflow:complete",
                                head + "\"success\":false,\"result\":null,\"error\":\"Step execution failed: Element not found: "
                                       "OK\",\"elapsed_ms\":7,\"llm_input_tokens\":0,\"llm_output_tokens\":0,\"llm_calls\":0,"
                                       "\"deepgram_audio_ms\":0,\"llm_cost_micro_usd\":0,\"deepgram_cost_micro_usd\":0}"));
}

// emit_cancelled is static and takes the app and the ids directly, so a cancelled run can be
// reported without its context. It sends the ordinary workflow:complete event with success false
// and the error text "Cancelled", keeping the same keys as other completions, with usage at zero.
TEST_F(EventsTest, ACancelledCompletionCarriesNoUsage) {
    WorkflowContext::emit_cancelled(*app_, kId, "system-perio-charting", "Perio Charting", 1500);
    EXPECT_EQ(next_line(), line("workflow:complete",
                                std::string("{\"execution_id\":\"") + kId +
                                    "\",\"workflow_id\":\"system-perio-charting\",\"workflow_name\":\"Perio Charting\","
                                    "\"success\":false,\"result\":null,\"error\":\"Cancelled\",\"elapsed_ms\":1500,"
                                    "\"llm_input_tokens\":0,\"llm_output_tokens\":0,\"llm_calls\":0,\"deepgram_audio_ms\":0,"
                                    "\"llm_cost_micro_usd\":0,\"deepgram_cost_micro_usd\":0}"));
}

// A JSON string must be valid UTF-8, so bad bytes are replaced by U+FFFD, whose bytes are EF BF
// BD, and the event still goes out. The lone FF becomes one replacement, and so does the cut
// sequence E2 80: one for the unfinished character, not one per byte.
TEST_F(EventsTest, InvalidUtf8IsReplacedAndNeverStopsTheRun) {
    WorkflowContext ctx = make_context();
    // The space after \xFF matters: a hex escape takes as many hex digits as follow, and the b of
    // "byte" is one.
    ctx.emit_thinking("bad \xFF byte");
    ctx.emit_message("cut \xE2\x80");
    const std::string id = std::string("\"execution_id\":\"") + kId + "\"";
    EXPECT_EQ(next_line(), line("workflow:thinking", "{" + id + ",\"text\":\"bad \xEF\xBF\xBD byte\"}"));
    EXPECT_EQ(next_line(), line("workflow:message", "{" + id + ",\"message\":\"cut \xEF\xBF\xBD\"}"));
}

// Halves round away from zero: 0.5 micro-dollars becomes 1 and 2.5 becomes 3, where rounding to
// even would give 0 and 2. Negative amounts, NaN and infinity give 0, but a finite amount too
// large for 64 bits, such as 1e300, gives the largest value. Converting such doubles to an integer
// directly would be undefined behaviour, so the range has to be checked first.
TEST(MicroDollars, RoundHalvesAwayAndRefuseNonPositiveAmounts) {
    const std::pair<double, std::uint64_t> cases[] = {
        {0.0000005, 1},
        {0.0000025, 3},
        {0.0000004, 0},
        {0.0, 0},
        {-0.5, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {1.5, 1'500'000},
        {1e300, std::numeric_limits<std::uint64_t>::max()},
    };
    // The dollar amount is printed on failure, since the cases have no names.
    for (const auto& [usd, micro] : cases) EXPECT_EQ(to_micro_usd(usd), micro) << usd;
    // The price function and the conversion are chained here as a completion reports them: one
    // minute of audio is 4800 micro-dollars, and no audio costs nothing.
    EXPECT_EQ(to_micro_usd(deepgram_cost_usd(60000)), 4800u);
    EXPECT_EQ(to_micro_usd(deepgram_cost_usd(0)), 0u);
}

}  // namespace
}  // namespace kelo::workflow
