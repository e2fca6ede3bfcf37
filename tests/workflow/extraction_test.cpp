// Variable extraction: the keyword heuristic, the user message, and the model path against the
// fake model service on TLS loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/model_service.hpp"
#include "framework/fixture.hpp"
#include "workflow/parser_fixture.hpp"
#include "workflow/parser/extraction.hpp"

namespace kelo::workflow::parser {
namespace {

// Required and without a default, so the heuristic has to fill it. The heuristic and model tests
// share this one declaration; the prompt test serializes it, so a change to its wording also
// changes the expected JSON there.
const WorkflowVariable kQuery{"search_query", "Patient name to search for", true, std::nullopt};

// One command text with the exact map the heuristic must return; the name is printed on a
// mismatch, since the loop itself would not show which row failed.
struct HeuristicRow {
    const char* name;
    std::string text;
    ExtractedVariables expected;
};

// Connecting words are tried in a fixed order and the text after the first useful one becomes the
// value; command prefixes such as "find patient" are stripped when no such word is found.
TEST(SimpleExtraction, ConnectingWordsThenCommandPrefixes) {
    // Words match as plain substrings: "perform chart" contains "for", which leaves "m chart". In
    // "schedule for Friday with Dr Lee", "with" is tried before "for", so the value is "Dr Lee"
    // although "for" comes earlier in the text. In "for x called  ", nothing but blanks follows
    // "called", so the search goes on to "for" and yields "x called".
    const std::vector<HeuristicRow> rows = {
        {"called first", "search patient called Rilo Doe", {{"search_query", "Rilo Doe"}}},
        {"named", "add patient named Vela Smith", {{"search_query", "Vela Smith"}}},
        {"prefix when no word", "find patient Smith", {{"search_query", "Smith"}}},
        {"fixed word order, not text order", "schedule for Friday with Dr Lee", {{"search_query", "Dr Lee"}}},
        {"word inside a word", "perform chart", {{"search_query", "m chart"}}},
        {"word with nothing after it", "called", {}},
        {"empty rest goes on to later words", "for x called  ", {{"search_query", "x called"}}},
        {"nothing known", "open the chart", {}},
        {"upper case words, typed case kept", "SEARCH PATIENT CALLED Rilo", {{"search_query", "Rilo"}}},
        // Lower-casing changes the length of the letters before the word: the value is still
        // exactly the typed characters after it.
        {"length-changing letters", "İİ\u212A\u1E9E named Ǆorđe Σ", {{"search_query", "Ǆorđe Σ"}}},
    };
    for (const HeuristicRow& row : rows) EXPECT_EQ(simple_extract_variables(row.text, {kQuery}), row.expected) << row.name;
}

TEST(SimpleExtraction, FillsEveryRequiredVariableAndNoOptionalOne) {
    // The heuristic finds a single value and gives it to both required names. The optional note is
    // left out and its default "none" is not applied here. Declaring search_query twice still
    // gives one entry, because the result is keyed by name.
    const std::vector<WorkflowVariable> variables = {
        kQuery,
        {"note", "Optional note", false, "none"},
        {"patient_name", "Patient's full name", true, std::nullopt},
        {"search_query", "Declared twice", true, std::nullopt},
    };
    EXPECT_EQ(simple_extract_variables("add patient named Vela Smith", variables),
              (ExtractedVariables{{"patient_name", "Vela Smith"}, {"search_query", "Vela Smith"}}));
    // The text holds a usable name, yet with nothing but an optional variable declared the result
    // is empty.
    EXPECT_EQ(simple_extract_variables("add patient named Vela Smith", {{"note", "", false, std::nullopt}}),
              ExtractedVariables{});
}

TEST(ExtractionPrompt, SystemTextAndUserMessage) {
    // The byte size and the newline count together pin the prompt text, so a deliberate edit of
    // the prompt has to update both numbers.
    EXPECT_EQ(VARIABLE_EXTRACTION_PROMPT.size(), 1255u);
    EXPECT_EQ(std::count(VARIABLE_EXTRACTION_PROMPT.begin(), VARIABLE_EXTRACTION_PROMPT.end(), '\n'), 28);
    EXPECT_TRUE(VARIABLE_EXTRACTION_PROMPT.starts_with("You are a variable extraction assistant."));
    EXPECT_TRUE(VARIABLE_EXTRACTION_PROMPT.ends_with("5. Preserve the exact capitalization/spelling of the extracted value\n"));

    // The command goes in verbatim, with its quotes unescaped, while the variables are written as
    // JSON: the quotes in the description become \" and an absent default becomes null. The key
    // order name, description, required, default_value is part of the expected text.
    EXPECT_EQ(extraction_user_message("search patient \"Rilo\"", {kQuery, {"note", "A \"note\"", false, "none"}}),
              "User command: search patient \"Rilo\"\n\nRequired variables:\n"
              R"([{"name":"search_query","description":"Patient name to search for","required":true,"default_value":null},)"
              R"({"name":"note","description":"A \"note\"","required":false,"default_value":"none"}])"
              "\n\nExtract the variable values from the command. Remove connecting words like 'called', 'named', 'with', "
              "etc. Return only the actual values.\n\nRespond with JSON object with variable names as keys and extracted "
              "values as strings.");
    // An empty variable list is still written out, as [], and the instructions around it do not
    // change.
    EXPECT_EQ(extraction_user_message("x", {}),
              "User command: x\n\nRequired variables:\n[]\n\nExtract the variable values from the command. Remove "
              "connecting words like 'called', 'named', 'with', etc. Return only the actual values.\n\nRespond with JSON "
              "object with variable names as keys and extracted values as strings.");
}

using fakes::FakeModelService;
using framework::testing::ScopedEnv;
using namespace workflow::testing;

constexpr const char* kText = "search patient called Rilo Doe";

// Runs the asynchronous extraction to its end, so the tests can look at a plain result: either the
// map of values or an error text.
support::Result<ExtractedVariables, std::string> extract(std::string text, std::vector<WorkflowVariable> variables) {
    return await_task(extract_variables(std::move(text), std::move(variables)));
}

TEST(ModelExtraction, AsksTheModelAndTakesItsMapAsItComes) {
    // The variable is cleared so that a setting in the developer's shell cannot change what is
    // logged.
    ScopedEnv debug("KELO_DEBUG_LLM", std::nullopt);
    runtime::testing::ScopedRecordingLogger logs;
    FakeModelService models;
    // The JSON sits in a fenced block after some prose, so the reply has to be searched for it.
    // The key "extra" is undeclared and its value empty, and both survive into the result. The
    // numbers 40 and 9 are the token counts that the log line below repeats.
    models.script_gemini({FakeModelService::gemini_text("Here:\n```json\n{\"search_query\": \"Rilo Doe\", \"extra\": \"\"}\n```", 40, 9)});

    const auto values = extract(kText, {kQuery});
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(*values, (ExtractedVariables{{"extra", ""}, {"search_query", "Rilo Doe"}}));

    EXPECT_EQ(models.protocol_problems(), std::vector<std::string>{});
    const auto calls = models.calls();
    // Fatal on purpose: the checks below index calls[0], which must exist.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, std::string(VARIABLE_EXTRACTION_PROMPT));
    EXPECT_EQ(calls[0].prompt, extraction_user_message(kText, {kQuery}));
    // Extraction asks for at most 256 tokens, against 128 for classification; the intent tests use
    // the two limits to tell the requests apart.
    EXPECT_EQ(calls[0].max_tokens, 256u);
    EXPECT_TRUE(calls[0].images.empty());

    const auto lines = logs->lines();
    EXPECT_TRUE(logged(lines, log::Level::Debug, kParserTarget, "[VariableExtraction] tokens: in=40, out=9"));
    // The map is logged in key order, so "extra" comes first although the reply named search_query
    // first.
    EXPECT_TRUE(logged(lines, log::Level::Debug, kParserTarget, R"(LLM extracted variables: {"extra": "", "search_query": "Rilo Doe"})"));
    // The debug line above does contain "Rilo" and the count is still zero, so debug lines are not
    // counted; the patient's name must stay out of the louder levels.
    EXPECT_EQ(loud_lines_containing(lines, "Rilo"), 0u);
}

TEST(ModelExtraction, AskedEvenWithoutDeclaredVariables) {
    FakeModelService models;
    // An empty object is a successful answer with no values, not a failure, and the request is
    // sent even though no variable was declared.
    models.script_gemini({FakeModelService::gemini_text("{}", 1, 1)});
    const auto values = extract("add patient", {});
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    EXPECT_EQ(models.calls().size(), 1u);
}

TEST(ModelExtraction, AReplyWithoutJsonIsTheOneError) {
    FakeModelService models;
    models.script_gemini({FakeModelService::gemini_text("I could not find a name.", 1, 1)});
    // The heuristic could have found "Rilo Doe" in this text, but a reply without JSON is handed
    // back as an error, which leaves the choice of a fallback to the caller.
    const auto values = extract(kText, {kQuery});
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), "No JSON found in response");
}

TEST(ModelExtraction, OtherFailuresFallBackToTheHeuristic) {
    // What the heuristic makes of kText. The checks below use value_or with an empty map, so an
    // error result fails the comparison as well.
    const ExtractedVariables heuristic{{"search_query", "Rilo Doe"}};
    {
        runtime::testing::ScopedRecordingLogger logs;
        // An unknown provider name prevents a client from being created, so this block needs no
        // model service.
        ScopedEnv provider("LLM_PROVIDER", "nobody");
        EXPECT_EQ(extract(kText, {kQuery}).value_or(ExtractedVariables{}), heuristic);
        EXPECT_TRUE(logged(logs->lines(), log::Level::Warn, kParserTarget,
                           "LLM Client could not be created, falling back to simple extraction"));
    }
    {
        runtime::testing::ScopedRecordingLogger logs;
        FakeModelService models;
        models.script_gemini({FakeModelService::api_error(503)});
        EXPECT_EQ(extract(kText, {kQuery}).value_or(ExtractedVariables{}), heuristic);
        // Just the start and the end of the warning are compared, because the provider's error
        // text in between is not fixed by this test.
        bool warned = false;
        for (const auto& line : logs->lines()) {
            warned |= line.level == log::Level::Warn && line.message.starts_with("API request failed: API error: ") &&
                      line.message.ends_with(", falling back to simple extraction");
        }
        EXPECT_TRUE(warned);
    }
}

// JSON that is found but cannot be read as a map of strings is dropped whole: neither "age" nor
// "diagnosis" appears in the result, and the value comes from the heuristic.
TEST(ModelExtraction, UnreadableJsonFallsBackAndLogsTheReasonOnlyInDebugMode) {
    // A number is not a text value; the reader's message quotes the reply.
    const std::string reply = R"({"search_query": "Rilo Doe", "age": 52, "diagnosis": "gum disease"})";
    for (const bool debug : {false, true}) {
        ScopedEnv switch_("KELO_DEBUG_LLM", debug ? std::optional<std::string>("1") : std::nullopt);
        runtime::testing::ScopedRecordingLogger logs;
        FakeModelService models;
        models.script_gemini({FakeModelService::gemini_text(reply, 1, 1)});
        EXPECT_EQ(extract(kText, {kQuery}).value_or(ExtractedVariables{}), (ExtractedVariables{{"search_query", "Rilo Doe"}})) << debug;

        // Column 38 is the last digit of 52, counted from the opening brace. The text is 65 bytes
        // long, so outside debug mode the log shows "<65 bytes>" in its place.
        const std::string reason = "invalid type: integer `52`, expected a string at line 1 column 38";
        const std::string shown = debug ? reason : "<" + std::to_string(reason.size()) + " bytes>";
        EXPECT_TRUE(logged(logs->lines(), log::Level::Warn, kParserTarget,
                           "Failed to parse JSON: " + shown + ", falling back to simple extraction"))
            << debug;
    }
}

}  // namespace
}  // namespace kelo::workflow::parser
