// Intent classification: its prompt and user message, the reply record, and the classifier and
// the matching command against the fake model service on TLS loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json_reader.hpp"
#include "workflow/parser/intent.hpp"
#include "workflow/registry.hpp"

namespace kelo::workflow::parser {
namespace {

std::vector<WorkflowSummary> builtin_summaries() {
    std::vector<WorkflowSummary> out;
    for (const WorkflowDefinition& d : registry::builtin_workflows()) out.push_back(WorkflowSummary::from_definition(d));
    return out;
}

TEST(IntentPrompt, SystemTextAndUserMessage) {
    EXPECT_EQ(INTENT_CLASSIFIER_PROMPT.size(), 680u);
    EXPECT_EQ(std::count(INTENT_CLASSIFIER_PROMPT.begin(), INTENT_CLASSIFIER_PROMPT.end(), '\n'), 9);
    EXPECT_TRUE(INTENT_CLASSIFIER_PROMPT.ends_with(
        "Return ONLY valid JSON: {\"workflow_id\": \"the-id-or-null\", \"confidence\": 0.0-1.0}\n"));

    EXPECT_EQ(intent_user_message("I want to chart perio", builtin_summaries()),
              "User message: \"I want to chart perio\"\n\nAvailable workflows:\n"
              "- id: \"system-perio-charting\", name: \"Perio Charting\", description: \"Periodontal charting \u2014 type "
              "measurements and auto-fill into EXACT\", example_triggers: [\"perio charting\", \"perio chart\", \"pocket "
              "charting\", \"periodontal charting\", \"perio\"]\n\nWhich workflow should be triggered? Respond with JSON only.");

    WorkflowSummary odd;
    odd.id = "a";
    odd.name = "N \"q\"";
    odd.description = "d";
    odd.trigger_patterns = {"say \"hi\"", "back\\slash", "line\nbreak\ttab"};
    WorkflowSummary none = odd;
    none.trigger_patterns = {};
    EXPECT_EQ(intent_user_message("x \"y\"", {odd, none}),
              "User message: \"x \"y\"\"\n\nAvailable workflows:\n"
              "- id: \"a\", name: \"N \"q\"\", description: \"d\", example_triggers: [\"say \\\"hi\\\"\", "
              "\"back\\\\slash\", \"line\\nbreak\\ttab\"]\n"
              "- id: \"a\", name: \"N \"q\"\", description: \"d\", example_triggers: []\n"
              "\nWhich workflow should be triggered? Respond with JSON only.");
}

struct ReplyRow {
    const char* text;
    std::optional<std::string> workflow;  // what it names
    std::optional<float> confidence;
    bool readable = true;
};

TEST(IntentResponseRecord, ObjectAndArrayForms) {
    const std::vector<ReplyRow> rows = {
        {R"({"workflow_id":"system-perio-charting"})", "system-perio-charting", std::nullopt},
        {R"({"workflow_id":"system-perio-charting","confidence":0.05,"why":"x"})", "system-perio-charting", 0.05f},
        {R"({"workflow_id":null,"confidence":0.9})", std::nullopt, 0.9f},
        {R"({"workflow_id":"null"})", std::nullopt, std::nullopt},
        {R"({"workflow_id":""})", std::nullopt, std::nullopt},
        {R"({"workflow_id":42})", std::nullopt, std::nullopt},
        {R"({"workflow_id":true,"confidence":null})", std::nullopt, std::nullopt},
        {R"({})", std::nullopt, std::nullopt},
        {R"(["system-perio-charting",0.7])", "system-perio-charting", 0.7f},
        {R"({"workflow_id":"a","workflow_id":"b"})", std::nullopt, std::nullopt, false},
        {R"({"workflow_id":"a","confidence":"high"})", std::nullopt, std::nullopt, false},
        {R"(["system-perio-charting"])", std::nullopt, std::nullopt, false},
        {R"(["system-perio-charting",0.7,1])", std::nullopt, std::nullopt, false},
        {R"("system-perio-charting")", std::nullopt, std::nullopt, false},
    };
    for (const ReplyRow& row : rows) {
        const auto read = support::json_read::read_text(row.text, IntentResponse::json_reader());
        ASSERT_EQ(read.ok(), row.readable) << row.text;
        if (!read) continue;
        EXPECT_EQ(read->named_workflow(), row.workflow) << row.text;
        EXPECT_EQ(read->confidence, row.confidence) << row.text;
    }
    const auto duplicate = support::json_read::read_text(R"({"workflow_id":"a","workflow_id":"b"})", IntentResponse::json_reader());
    EXPECT_EQ(duplicate.error().text(), "duplicate field `workflow_id` at line 1 column 32");
}

}  // namespace
}  // namespace kelo::workflow::parser
