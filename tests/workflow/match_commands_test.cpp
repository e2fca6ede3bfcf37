// "parse_command", "match_system_command" and "get_workflow_match_result" as the web interface
// calls them. Here no model can be used (the provider setting names none), so the trigger
// patterns and the simple extraction decide; the model paths are in intent_test.cpp.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/workflow.hpp"
#include "framework/fixture.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/workflow_registry.hpp"
#include "runtime/test_support.hpp"

namespace kelo::workflow {
namespace {

using commands::workflow::WorkflowState;
using nlohmann::json;
using nlohmann::ordered_json;

// The built-in workflow's summary as the replies print it. It is spliced into expected texts that
// are compared as strings, so key order counts, and the dash must appear as the character itself,
// not as an escape.
const std::string kPerioSummary =
    "{\"id\":\"system-perio-charting\",\"name\":\"Perio Charting\",\"description\":\"Periodontal charting \u2014 type "
    "measurements and auto-fill into EXACT\",\"trigger_patterns\":[\"perio charting\",\"perio chart\",\"pocket "
    "charting\",\"periodontal charting\",\"perio\"],\"step_count\":0,\"variable_count\":0,\"success_count\":0,"
    "\"failure_count\":0,\"requires_note_template\":true}";

// The four variables cover each pairing of required or optional with a default or none, so a test
// can see which pairings are filled in and which are reported missing.
WorkflowDefinition patient_search() {
    WorkflowDefinition d;
    d.id = "test-patient-search";
    d.name = "Patient Search";
    d.description = "Find a patient";
    d.trigger_patterns = {"search patient", "find patient"};
    d.variables = {
        {"search_query", "Patient name to search for", true, std::nullopt},
        {"clinic", "Which clinic", true, "Main"},
        {"sort", "Sort order", false, "name"},
        {"limit", "How many", false, std::nullopt},
    };
    return d;
}

// Sends commands by name through the registry, against an app that has one window and a managed
// WorkflowState. Each test gets a new app and runtime.
class MatchCommands : public ::testing::Test {
protected:
    void SetUp() override {
        framework::Builder builder;
        builder.manage(WorkflowState::create());
        auto app = builder.build(framework::testing::context_with({"main"}));
        // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference
        // app_ without checking it.
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
    }

    framework::ReplyValue call(const std::string& cmd, json args) {
        // The reply callback holds its own reference to the promise, so a reply that comes after
        // the wait below has timed out still finds a promise to set.
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto reply = promise->get_future();
        framework::Invocation invocation{cmd, framework::InvokeBody(std::move(args)),
                                         framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        EXPECT_TRUE(testing::workflow_registry().invoke(*app_, std::move(invocation), rt_));
        // A reply that does not come in time turns into a failed one, so the test ends with an
        // error instead of hanging.
        if (reply.wait_for(framework::testing::kPatience) != std::future_status::ready) return {false, "timeout"};
        return reply.get();
    }

    // For commands expected to succeed. A refused call fails the test but still returns the
    // error's text, so the caller's comparison shows it too.
    std::string reply_text(const std::string& cmd, json args) {
        const auto reply = call(cmd, std::move(args));
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.value.dump();
    }

    framework::testing::TempSocket socket_;
    // Declared before rt_: the setting is in place before the runtime is constructed and lasts
    // until after it is destroyed, as members go in reverse order.
    framework::testing::ScopedEnv no_provider_{"LLM_PROVIDER", "none-in-tests"};
    runtime::Runtime rt_;
    std::optional<framework::App> app_;
};

TEST_F(MatchCommands, ParseCommandRepliesTheParsedCommandOrNull) {
    // Both "perio" and "perio chart" occur in the text; the longer one decides, and what follows
    // it becomes the value. A pattern at the start scores 0.9.
    EXPECT_EQ(reply_text("parse_command", {{"input", "Perio chart upper left"}}),
              R"({"workflow_id":"system-perio-charting","workflow_name":"Perio Charting","variables":{"value":"upper left"},"confidence":0.9})");
    EXPECT_EQ(reply_text("parse_command", {{"input", "chart the teeth"}}), "null");
    EXPECT_EQ(reply_text("parse_command", {{"input", "   "}}), "null");
}

TEST_F(MatchCommands, MissingOrMistypedArgumentsAreRefusedBeforeTheBody) {
    for (const char* cmd : {"parse_command", "match_system_command"}) {
        const auto missing = call(cmd, json::object());
        EXPECT_FALSE(missing.ok) << cmd;
        EXPECT_EQ(missing.value, std::string("invalid args `input` for command `") + cmd + "`: command " + cmd + " missing required key input");
        // A number is refused too; it is not turned into text.
        EXPECT_FALSE(call(cmd, {{"input", 7}}).ok) << cmd;
    }
    const auto missing = call("get_workflow_match_result", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `workflowId` for command `get_workflow_match_result`: command get_workflow_match_result "
              "missing required key workflowId");
}

TEST_F(MatchCommands, WithoutAModelTheKeywordsDecide) {
    runtime::testing::ScopedRecordingLogger logs;
    // The command trims its input: with the blanks left on, the trigger matcher would score 0.85,
    // as its own test shows, not the 1.0 of a whole-text match.
    EXPECT_EQ(reply_text("match_system_command", {{"input", "  perio chart "}}),
              std::string(R"({"matched":true,"workflow":)") + kPerioSummary +
                  R"(,"workflow_id":"system-perio-charting","extracted_variables":{},"missing_variables":[],"confidence":1.0,"error":null})");
    bool logged = false;
    for (const auto& line : logs->lines()) {
        if (line.message == "[IntentMatch] LLM classification failed: LLM Client could not be created: Unsupported "
                            "LLM_PROVIDER: none-in-tests, trying keywords") {
            logged = line.level == log::Level::Warn && line.target == "kelo_lib::commands::workflow";
        }
    }
    EXPECT_TRUE(logged);
    // The scores are 0.85 for a pattern inside the text and 0.95 for one at its start. They equal
    // the decimal literals only because the reply prints the short form and not a float widened to
    // double.
    EXPECT_EQ(json::parse(reply_text("match_system_command", {{"input", "please perio"}}))["confidence"], 0.85);
    EXPECT_EQ(json::parse(reply_text("match_system_command", {{"input", "Perio charting please"}}))["confidence"], 0.95);
}

TEST_F(MatchCommands, EmptyAndUnmatchedTextsAreRecordsNotErrors) {
    const std::string unmatched = R"({"matched":false,"workflow":null,"workflow_id":null,"extracted_variables":{},"missing_variables":[],"confidence":0.0,"error":)";
    EXPECT_EQ(reply_text("match_system_command", {{"input", " \t\n"}}), unmatched + R"("Empty input"})");
    EXPECT_EQ(reply_text("match_system_command", {{"input", "chart the teeth"}}), unmatched + R"("No matching workflow found"})");
    EXPECT_EQ(reply_text("get_workflow_match_result", {{"workflowId", "abc"}}), unmatched + R"("Workflow not found: abc"})");
    // Ids compare byte for byte.
    EXPECT_EQ(reply_text("get_workflow_match_result", {{"workflowId", "System-Perio-Charting"}}),
              unmatched + R"("Workflow not found: System-Perio-Charting"})");
}

TEST_F(MatchCommands, MatchResultForTheBuiltInWorkflow) {
    EXPECT_EQ(reply_text("get_workflow_match_result", {{"workflowId", "system-perio-charting"}}),
              std::string(R"({"matched":true,"workflow":)") + kPerioSummary +
                  R"(,"workflow_id":"system-perio-charting","extracted_variables":{},"missing_variables":[],"confidence":1.0,"error":null})");
}

TEST_F(MatchCommands, DeclaredVariablesCompleteTheValues) {
    registry::ScopedCatalogue catalogue({patient_search()});
    // By id: every required variable is missing (a default does not help), optional defaults
    // are filled in.
    const ordered_json by_id = ordered_json::parse(reply_text("get_workflow_match_result", {{"workflowId", "test-patient-search"}}));
    // limit is optional and has no default, so it appears neither here nor among the missing
    // variables.
    EXPECT_EQ(by_id["extracted_variables"].dump(), R"({"sort":"name"})");
    EXPECT_EQ(by_id["missing_variables"].dump(),
              R"([{"name":"search_query","description":"Patient name to search for","required":true,"default_value":null},{"name":"clinic","description":"Which clinic","required":true,"default_value":"Main"}])");
    EXPECT_EQ(by_id["confidence"], 1.0);

    // From a text: the simple extraction fills both required variables with the same value.
    const json matched = json::parse(reply_text("match_system_command", {{"input", "search patient called Rilo Doe"}}));
    EXPECT_EQ(matched["workflow_id"], "test-patient-search");
    EXPECT_EQ(matched["confidence"], 0.95);
    // The text after the trigger is "called Rilo Doe"; the extraction drops "called" and gives the
    // rest to both required variables, so clinic does not fall back to its default Main.
    EXPECT_EQ(matched["extracted_variables"], (json{{"clinic", "Rilo Doe"}, {"search_query", "Rilo Doe"}, {"sort", "name"}}));
    EXPECT_EQ(matched["missing_variables"], json::array());

    // Nothing to extract: both required ones are missing.
    const json bare = json::parse(reply_text("match_system_command", {{"input", "search patient"}}));
    EXPECT_EQ(bare["extracted_variables"], (json{{"sort", "name"}}));
    EXPECT_EQ(bare["missing_variables"].size(), 2u);
}

}  // namespace
}  // namespace kelo::workflow
