// Intent classification: its prompt and user message, the reply record, and the classifier and
// the matching command against the fake model service on TLS loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/workflow_match.hpp"
#include "config/deployment.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/http_server.hpp"
#include "fakes/model_service.hpp"
#include "framework/fixture.hpp"
#include "support/json.hpp"
#include "support/json_reader.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/parser_fixture.hpp"
#include "workflow/parser/extraction.hpp"
#include "workflow/parser/intent.hpp"

namespace kelo::workflow::parser {
namespace {

using workflow::testing::builtin_summaries;

TEST(IntentPrompt, SystemTextAndUserMessage) {
    // Size and newline count pin the prompt, as in the extraction tests; an intended change of
    // wording must update them.
    EXPECT_EQ(INTENT_CLASSIFIER_PROMPT.size(), 680u);
    EXPECT_EQ(std::count(INTENT_CLASSIFIER_PROMPT.begin(), INTENT_CLASSIFIER_PROMPT.end(), '\n'), 9);
    EXPECT_TRUE(INTENT_CLASSIFIER_PROMPT.ends_with(
        "Return ONLY valid JSON: {\"workflow_id\": \"the-id-or-null\", \"confidence\": 0.0-1.0}\n"));

    // The user's text is wrapped in quotes, and each workflow takes one line that ends with its
    // trigger patterns as a list of quoted strings.
    EXPECT_EQ(intent_user_message("I want to chart perio", builtin_summaries()),
              "User message: \"I want to chart perio\"\n\nAvailable workflows:\n"
              "- id: \"system-perio-charting\", name: \"Perio Charting\", description: \"Periodontal charting \u2014 type "
              "measurements and auto-fill into EXACT\", example_triggers: [\"perio charting\", \"perio chart\", \"pocket "
              "charting\", \"periodontal charting\", \"perio\"]\n\nWhich workflow should be triggered? Respond with JSON only.");

    // Shows which parts are escaped. Names and the user's text go in raw, so N "q" keeps its bare
    // quotes, while trigger patterns are escaped like JSON strings: a quote, a backslash, a
    // newline and a tab each turn into a backslash sequence.
    WorkflowSummary odd;
    odd.id = "a";
    odd.name = "N \"q\"";
    odd.description = "d";
    odd.trigger_patterns = {"say \"hi\"", "back\\slash", "line\nbreak\ttab"};
    // A copy with the same id but no patterns: the empty list is written as [], and two workflows
    // with equal ids both keep their own line.
    WorkflowSummary none = odd;
    none.trigger_patterns = {};
    EXPECT_EQ(intent_user_message("x \"y\"", {odd, none}),
              "User message: \"x \"y\"\"\n\nAvailable workflows:\n"
              "- id: \"a\", name: \"N \"q\"\", description: \"d\", example_triggers: [\"say \\\"hi\\\"\", "
              "\"back\\\\slash\", \"line\\nbreak\\ttab\"]\n"
              "- id: \"a\", name: \"N \"q\"\", description: \"d\", example_triggers: []\n"
              "\nWhich workflow should be triggered? Respond with JSON only.");
}

// One reply text with what the record must hold after reading. An empty workflow means that the
// reply names none, which is different from readable being false, where the reader refuses the
// text altogether.
struct ReplyRow {
    const char* text;
    std::optional<std::string> workflow;  // what it names
    std::optional<float> confidence;
    bool readable = true;
};

// The reader is lenient about the id and strict about the shape. A number, true, "" or "null" as
// id reads as no workflow, and unknown keys such as "why" are skipped. A confidence that is a
// text, a repeated key, or an array without exactly two elements is refused.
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
        // A refused row has no record, so there is nothing further to compare.
        if (!read) continue;
        // named_workflow folds the different ways of saying "none" into an empty optional, so
        // callers need not know about "null" or "" as ids.
        EXPECT_EQ(read->named_workflow(), row.workflow) << row.text;
        // An exact comparison: 0.05 in the text has to come out as the same float as 0.05f. A
        // missing confidence stays empty here; the default is filled in later, by the classifier.
        EXPECT_EQ(read->confidence, row.confidence) << row.text;
    }
    // Column 32 is the closing quote of the second workflow_id key: the first key, its colon, "a"
    // and the comma take the text to column 19, and the repeated key fills 20 to 32.
    const auto duplicate = support::json_read::read_text(R"({"workflow_id":"a","workflow_id":"b"})", IntentResponse::json_reader());
    EXPECT_EQ(duplicate.error().text(), "duplicate field `workflow_id` at line 1 column 32");
}

using commands::workflow::WorkflowMatchResult;
using fakes::FakeModelService;
using framework::testing::ScopedEnv;
using namespace workflow::testing;


// The counts 120 and 14 are the token numbers that the classifier's log line must repeat.
fakes::HttpReply model_says(const std::string& text) { return FakeModelService::gemini_text(text, 120, 14); }

// Runs the classifier alone against the built-in workflows. It neither falls back to keywords nor
// extracts variables; that is the work of the command behind match.
ClassificationOutcome classify(std::string input) { return await_task(classify_intent(std::move(input), builtin_summaries())); }

// Runs the whole command: classification, the keyword fallback and the extraction. A test that
// expects a match therefore queues two model replies, the first for the classification and the
// second for the extraction.
WorkflowMatchResult match(std::string input) {
    return await_task(commands::workflow::match_workflow_intent(std::move(input)));
}

TEST(ClassifyIntent, SendsTheClassificationRequest) {
    // With the variable cleared, the reply's text must appear in the log as a byte count, whatever
    // the surrounding environment has set.
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    models.script_gemini({model_says(R"({"workflow_id": "system-perio-charting", "confidence": 0.9})")});

    const auto outcome = classify("I want to chart perio");
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The outcome has two layers: the outer one says whether the classification worked, the inner
    // optional whether a workflow was named. Both have to hold before the match is dereferenced.
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->workflow_id, "system-perio-charting");
    EXPECT_EQ((*outcome)->confidence, 0.9f);

    EXPECT_EQ(models.protocol_problems(), std::vector<std::string>{});
    const auto calls = models.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, std::string(INTENT_CLASSIFIER_PROMPT));
    EXPECT_EQ(calls[0].prompt, intent_user_message("I want to chart perio", builtin_summaries()));
    // The smaller of the two token limits, which marks this request as a classification.
    EXPECT_EQ(calls[0].max_tokens, 128u);
    EXPECT_TRUE(calls[0].images.empty());

    const auto lines = logs->lines();
    EXPECT_TRUE(logged(lines, log::Level::Info, kParserTarget, "[IntentLLM] Classifying (21 chars input)"));
    // The logged number is the size in bytes, although the line says chars: the dash in the
    // workflow's description takes three bytes in UTF-8.
    EXPECT_TRUE(logged(lines, log::Level::Debug, kParserTarget,
                       "[IntentLLM] Prompt (" + std::to_string(calls[0].prompt.size()) + " chars)"));
    EXPECT_TRUE(logged(lines, log::Level::Debug, kParserTarget, "[IntentLLM] tokens: in=120, out=14"));
    // The scripted JSON is 59 characters long, spaces included, and the same number stands in the
    // shortened debug line below.
    EXPECT_TRUE(logged(lines, log::Level::Info, kParserTarget, "[IntentLLM] Raw response length=59 chars"));
    // The reply's text is in the log only while KELO_DEBUG_LLM is on, at debug level too.
    EXPECT_TRUE(logged(lines, log::Level::Debug, kParserTarget, "[IntentLLM] Raw response: <59 bytes>"));
    EXPECT_TRUE(logged(lines, log::Level::Info, kParserTarget,
                       R"([IntentLLM] Matched: workflow_id="system-perio-charting" confidence=0.9)"));

    // The same request again with the switch on. A new recorder is used for the second run, so its
    // lines are not mixed up with those checked above.
    ScopedEnv on("KELO_DEBUG_LLM", "1");
    runtime::testing::ScopedRecordingLogger debug_logs;
    // The first reply was used up by the first call, so the second call needs its own.
    models.script_gemini({model_says(R"({"workflow_id": "system-perio-charting", "confidence": 0.9})")});
    ASSERT_TRUE(classify("I want to chart perio"));
    EXPECT_TRUE(logged(debug_logs->lines(), log::Level::Debug, kParserTarget,
                       R"([IntentLLM] Raw response: {"workflow_id": "system-perio-charting", "confidence": 0.9})"));
}

struct OutcomeRow {
    const char* name;
    std::string reply;
    std::optional<std::string> workflow;  // a match
    float confidence = 0.0f;
    std::string error;  // the start of the error text; empty: no error
};

TEST(ClassifyIntent, ReplyShapes) {
    // A missing confidence becomes 0.8, while a given one is kept as it is, whether 0.05 or 1.5.
    // The id "x" is accepted although no such workflow was offered, because checking ids against
    // the catalogue is left to the command. A reply that names no workflow is a success without a
    // match; missing JSON and a repeated key are errors.
    const std::vector<OutcomeRow> rows = {
        {"no confidence", R"({"workflow_id":"system-perio-charting"})", "system-perio-charting", 0.8f, ""},
        {"low confidence kept", R"({"workflow_id":"system-perio-charting","confidence":0.05})", "system-perio-charting", 0.05f, ""},
        {"out of range kept", R"({"workflow_id":"x","confidence":1.5})", "x", 1.5f, ""},
        {"array form", "```json\n[\"system-perio-charting\", 0.7]\n```", "system-perio-charting", 0.7f, ""},
        {"object inside an array", R"([{"workflow_id":"system-perio-charting","confidence":0.6}])", "system-perio-charting",
         0.6f, ""},
        {"null id", R"({"workflow_id":null,"confidence":0.9})", std::nullopt, 0.0f, ""},
        {"text null", R"({"workflow_id":"null"})", std::nullopt, 0.0f, ""},
        {"empty id", R"({"workflow_id":""})", std::nullopt, 0.0f, ""},
        {"number id", R"({"workflow_id":42})", std::nullopt, 0.0f, ""},
        {"no JSON", "Sorry, I cannot tell.", std::nullopt, 0.0f, "No JSON found in LLM response"},
        {"repeated key", R"({"workflow_id":"a","workflow_id":"b"})", std::nullopt, 0.0f,
         R"(Failed to parse intent JSON: duplicate field `workflow_id` at line 1 column 32 (raw: {"workflow_id":"a","workflow_id":"b"}))"},
    };
    FakeModelService models;
    for (const OutcomeRow& row : rows) {
        // One reply is queued for each classification, so the replies stay in step with the rows.
        models.script_gemini({model_says(row.reply)});
        const auto outcome = classify("perio");
        if (!row.error.empty()) {
            ASSERT_FALSE(outcome) << row.name;
            // The message is compared in full, so the repeated-key row also pins the raw JSON that
            // the classifier appends to the reader's reason.
            EXPECT_EQ(outcome.error().message, row.error) << row.name;
            continue;
        }
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().message;
        ASSERT_EQ(outcome->has_value(), row.workflow.has_value()) << row.name;
        // A row without a match has no id or confidence to look at.
        if (!*outcome) continue;
        EXPECT_EQ((*outcome)->workflow_id, *row.workflow) << row.name;
        EXPECT_EQ((*outcome)->confidence, row.confidence) << row.name;
    }
}

// Unlike the extraction, the classifier has no fallback of its own: a provider that cannot be
// created and a failed request both come back as errors, and the command decides what to do next.
TEST(ClassifyIntent, ProviderFailuresAreErrors) {
    {
        // The provider name is refused while the client is being created, so this block runs
        // without a model service.
        ScopedEnv provider("LLM_PROVIDER", "openai");
        const auto outcome = classify("perio");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "LLM Client could not be created: Unsupported LLM_PROVIDER: openai");
    }
    FakeModelService models;
    models.script_gemini({FakeModelService::api_error(500)});
    const auto outcome = classify("perio");
    ASSERT_FALSE(outcome);
    // The prefix is enough here, since the rest depends on how the failed reply is described.
    EXPECT_TRUE(outcome.error().message.starts_with("API error: ")) << outcome.error().message;
}

TEST(MatchWorkflowIntent, TheModelsChoiceWithItsConfidence) {
    FakeModelService models;
    // The first reply names the workflow without a confidence, which gives 0.8 in the result. The
    // second answers the extraction request, and {} stands for no values found.
    models.script_gemini({model_says(R"({"workflow_id":"system-perio-charting"})"), model_says("{}")});
    const WorkflowMatchResult result = match("  I want to chart the gums ");
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(result.workflow_id, "system-perio-charting");
    EXPECT_EQ(result.confidence, 0.8f);
    EXPECT_EQ(result.error, std::nullopt);
    // Classification, then extraction, both with the trimmed text.
    const auto calls = models.calls();
    // Two requests are required before calls[1] can be read, and their order is checked through
    // the token limits 128 and 256.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].max_tokens, 128u);
    EXPECT_EQ(calls[1].max_tokens, 256u);
    // The expected prompt has an empty variable list, and its command lacks the blanks that
    // surrounded the typed text.
    EXPECT_EQ(calls[1].prompt, extraction_user_message("I want to chart the gums", {}));
}

TEST(MatchWorkflowIntent, KeywordsDecideWhenTheModelGivesNoUsableAnswer) {
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    // The level matters as much as the text: a model that says "none" is an ordinary answer and
    // logged as Info, whereas an unknown id or a failed classification is a Warn.
    struct Row {
        const char* name;
        std::string reply;
        log::Level level;
        std::string line;
    };
    // Ids are compared with their letter case, so "System-Perio-Charting" counts as unknown. The
    // unknown id is model output and appears as a length: 3 bytes for "abc", 21 for the
    // capitalized one.
    const std::vector<Row> rows = {
        {"says none", R"({"workflow_id":null,"confidence":0.9})", log::Level::Info,
         "[IntentMatch] LLM says no workflow matches, trying keywords"},
        {"number id", R"({"workflow_id":42})", log::Level::Info, "[IntentMatch] LLM says no workflow matches, trying keywords"},
        {"unknown id", R"({"workflow_id":"abc"})", log::Level::Warn,
         "[IntentMatch] LLM returned unknown workflow_id=<3 bytes>, trying keywords"},
        {"other letter case", R"({"workflow_id":"System-Perio-Charting"})", log::Level::Warn,
         "[IntentMatch] LLM returned unknown workflow_id=<21 bytes>, trying keywords"},
        {"no JSON", "no idea", log::Level::Warn,
         "[IntentMatch] LLM classification failed: No JSON found in LLM response, trying keywords"},
    };
    FakeModelService models;
    for (const Row& row : rows) {
        runtime::testing::ScopedRecordingLogger logs;
        // The second reply serves the extraction, which also runs when the workflow was found by
        // keywords.
        models.script_gemini({model_says(row.reply), model_says("{}")});
        const WorkflowMatchResult result = match("perio chart");
        EXPECT_TRUE(result.matched) << row.name;
        // "perio chart" is exactly one of the trigger patterns, which scores 1.0. The model's own
        // 0.9 from the first row must not show up here.
        EXPECT_EQ(result.confidence, 1.0f) << row.name;
        EXPECT_TRUE(logged(logs->lines(), row.level, kCommandsTarget, row.line)) << row.name;
    }
    {
        // The unknown id is shown in debug mode, in quotes.
        ScopedEnv on("KELO_DEBUG_LLM", "TRUE");
        runtime::testing::ScopedRecordingLogger logs;
        models.script_gemini({model_says(R"({"workflow_id":"abc"})"), model_says("{}")});
        // The pattern "perio" is only a part of this text, so the score is 0.85 and not the 1.0 of
        // an exact match.
        EXPECT_EQ(match("please perio").confidence, 0.85f);
        const auto lines = logs->lines();
        // The classifier reports "abc" as a match with the default 0.8 before the command looks
        // the id up and rejects it, so both lines appear in one run.
        EXPECT_TRUE(logged(lines, log::Level::Info, kParserTarget, R"([IntentLLM] Matched: workflow_id="abc" confidence=0.8)"));
        EXPECT_TRUE(logged(lines, log::Level::Warn, kCommandsTarget, R"([IntentMatch] LLM returned unknown workflow_id="abc", trying keywords)"));
    }
    // One reply is enough: no pattern occurs in "chart the teeth", so no workflow is chosen for
    // which values could be extracted.
    models.script_gemini({model_says(R"({"workflow_id":null})")});
    const WorkflowMatchResult none = match("chart the teeth");
    EXPECT_FALSE(none.matched);
    EXPECT_EQ(none.error, "No matching workflow found");
}

// The failed classification's line quotes the error text, and so the page of a proxy that
// quoted the request back: neither the proxy's credentials nor the key reach the log.
TEST(MatchWorkflowIntent, TheFailureLineCarriesNoSecretAProxyQuotedBack) {
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    // The proxy is given the plain password, while the URL below carries it percent-encoded, with
    // %24 for each dollar sign. The search further down therefore has to look for more than one
    // spelling.
    fakes::ConnectProxy proxy(fakes::ConnectProxy::quoting("kelo-user:pa$$word-42"));
    const fakes::ScopedProxyVariables via({{"http_proxy", proxy.url("kelo-user:pa%24%24word-42")}});
    // Starts from the current settings, so nothing but the endpoint changes. A plain http address
    // makes the http_proxy variable apply, and with an unused port behind it the HTML page in the
    // error can come only from the proxy.
    config::DeploymentSettings settings = config::deployment();
    settings.gemini_endpoint = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
    config::set_deployment_for_testing(settings);

    EXPECT_TRUE(match("perio chart").matched);  // by the keywords
    // Counted so that the test cannot pass merely because the expected failure line was never
    // logged.
    std::size_t failures = 0;
    for (const auto& line : logs->lines()) {
        if (line.message.starts_with("[IntentMatch] LLM classification failed: API error: <html>")) {
            ++failures;
            // The raw string looks for a backslash followed by r or n, not for real line breaks:
            // the quoted page stands in the log in escaped form, with the header's value replaced
            // by [redacted].
            EXPECT_NE(line.message.find(R"(\r\nProxy-Authorization: [redacted]\r\n)"), std::string::npos) << line.message;
        }
        for (const std::string secret : {"pa%24%24word-42", "pa$$word-42", "a2Jvcx14n9RkBxPeWXH5q2FySQOl", "test-model-key"}) {
            // Looks for pieces of eight characters, so a secret that was cut off or partly
            // replaced is still noticed. An 11-character secret gives four pieces, starting at 0
            // to 3. Adding 8 on the left avoids an unsigned subtraction that would wrap around for
            // a shorter string.
            for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
                EXPECT_EQ(line.message.find(secret.substr(at, 8)), std::string::npos) << secret << ": " << line.message;
            }
        }
    }
    EXPECT_EQ(failures, 1u);
}

TEST(MatchWorkflowIntent, ParseFailureLineCarriesTheReplyOnlyInDebugMode) {
    // The repeated key makes the reply unreadable, and the first value is the kind of patient
    // detail that must stay out of the log.
    const std::string json = R"({"workflow_id":"Rilo Doe, bleeding on 16","workflow_id":"x"})";
    for (const bool debug : {false, true}) {
        ScopedEnv switch_("KELO_DEBUG_LLM", debug ? std::optional<std::string>("1") : std::nullopt);
        runtime::testing::ScopedRecordingLogger logs;
        FakeModelService models;
        models.script_gemini({model_says("Answer: " + json), model_says("{}")});
        EXPECT_EQ(match("perio").confidence, 1.0f);

        // Column 55 is the end of the second key, counted from the opening brace and not from
        // "Answer: ". Outside debug mode the line shows "<49 bytes> (raw: <60 bytes>)": the reason
        // is hidden too, not just the JSON.
        const std::string reason = "duplicate field `workflow_id` at line 1 column 55";
        const std::string shown = debug ? reason + " (raw: " + json + ")"
                                        : "<" + std::to_string(reason.size()) + " bytes> (raw: <" +
                                              std::to_string(json.size()) + " bytes>)";
        const auto lines = logs->lines();
        EXPECT_TRUE(logged(lines, log::Level::Warn, kCommandsTarget,
                           "[IntentMatch] LLM classification failed: Failed to parse intent JSON: " + shown +
                               ", trying keywords"))
            << debug;
        // In debug mode the warning quotes the reply on purpose, so the name may be absent only
        // when the switch is off.
        if (!debug) {
            EXPECT_EQ(loud_lines_containing(lines, "Rilo"), 0u);
        }
    }
}

// Follows one workflow through both ways of getting values, from the model's reply and from the
// simple extraction, and checks what is added for variables that got none.
TEST(MatchWorkflowIntent, ExtractedValuesAreCompletedFromTheDeclaredVariables) {
    WorkflowDefinition search;
    search.id = "test-patient-search";
    search.name = "Patient Search";
    search.trigger_patterns = {"search patient"};
    // The five variables cover the cases: required without and with a default, optional with a
    // default the model leaves alone, optional without one, and optional with a default the model
    // overrides.
    search.variables = {
        {"search_query", "Patient name to search for", true, std::nullopt},
        {"clinic", "Which clinic", true, "Main"},
        {"sort", "Sort order", false, "name"},
        {"limit", "How many", false, std::nullopt},
        {"page", "Page", false, "1"},
    };
    // Makes the test workflow available to the command, which looks up the id returned by the
    // model.
    registry::ScopedCatalogue catalogue({search});
    FakeModelService models;
    models.script_gemini({model_says(R"({"workflow_id":"test-patient-search","confidence":0.6})"),
                          model_says(R"({"search_query":"","page":"3","extra":"kept"})")});
    const WorkflowMatchResult result = match("search patient for me");
    EXPECT_EQ(result.confidence, 0.6f);
    // The model's "3" wins over the default "1" for page, sort takes its default "name", and limit
    // has neither and is left out. The undeclared "extra" is kept.
    EXPECT_EQ(result.extracted_variables,
              (std::map<std::string, std::string>{{"extra", "kept"}, {"page", "3"}, {"search_query", ""}, {"sort", "name"}}));
    // Only clinic is missing. It is required, and its default "Main" does not fill it, while the
    // empty search_query counts as given because the model returned that key.
    EXPECT_EQ(result.missing_variables, std::vector<WorkflowVariable>{search.variables[1]});
    EXPECT_EQ(support::dump_compact(result.to_json()["workflow"]),
              support::dump_compact(WorkflowSummary::from_definition(search).to_json()));

    // An extraction reply without JSON: the simple extraction fills the required ones.
    runtime::testing::ScopedRecordingLogger logs;
    // The first reply still chooses the workflow; the second has no JSON, which makes the
    // extraction return its error.
    models.script_gemini({model_says(R"({"workflow_id":"test-patient-search"})"), model_says("nothing")});
    const WorkflowMatchResult simple = match("search patient called Rilo Doe");
    // The simple extraction gives "Rilo Doe" to both required variables, so clinic gets the
    // patient's name and not "Main". The optional page and sort then take their defaults, and
    // nothing is left missing.
    EXPECT_EQ(simple.extracted_variables,
              (std::map<std::string, std::string>{{"clinic", "Rilo Doe"}, {"page", "1"}, {"search_query", "Rilo Doe"}, {"sort", "name"}}));
    EXPECT_TRUE(simple.missing_variables.empty());
    // Logged under the command's target, not the parser's, because the command is what handles
    // this error.
    EXPECT_TRUE(logged(logs->lines(), log::Level::Warn, kCommandsTarget,
                       "Variable extraction failed: No JSON found in response, using simple fallback"));
}

}  // namespace
}  // namespace kelo::workflow::parser
