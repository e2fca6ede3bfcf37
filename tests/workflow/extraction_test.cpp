// Variable extraction: the keyword heuristic, the user message, and the model path against the
// fake model service on TLS loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/parser/extraction.hpp"

namespace kelo::workflow::parser {
namespace {

const WorkflowVariable kQuery{"search_query", "Patient name to search for", true, std::nullopt};

struct HeuristicRow {
    const char* name;
    std::string text;
    ExtractedVariables expected;
};

TEST(SimpleExtraction, ConnectingWordsThenCommandPrefixes) {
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
    const std::vector<WorkflowVariable> variables = {
        kQuery,
        {"note", "Optional note", false, "none"},
        {"patient_name", "Patient's full name", true, std::nullopt},
        {"search_query", "Declared twice", true, std::nullopt},
    };
    EXPECT_EQ(simple_extract_variables("add patient named Vela Smith", variables),
              (ExtractedVariables{{"patient_name", "Vela Smith"}, {"search_query", "Vela Smith"}}));
    EXPECT_EQ(simple_extract_variables("add patient named Vela Smith", {{"note", "", false, std::nullopt}}),
              ExtractedVariables{});
}

TEST(ExtractionPrompt, SystemTextAndUserMessage) {
    EXPECT_EQ(VARIABLE_EXTRACTION_PROMPT.size(), 1255u);
    EXPECT_EQ(std::count(VARIABLE_EXTRACTION_PROMPT.begin(), VARIABLE_EXTRACTION_PROMPT.end(), '\n'), 28);
    EXPECT_TRUE(VARIABLE_EXTRACTION_PROMPT.starts_with("You are a variable extraction assistant."));
    EXPECT_TRUE(VARIABLE_EXTRACTION_PROMPT.ends_with("5. Preserve the exact capitalization/spelling of the extracted value\n"));

    EXPECT_EQ(extraction_user_message("search patient \"Rilo\"", {kQuery, {"note", "A \"note\"", false, "none"}}),
              "User command: search patient \"Rilo\"\n\nRequired variables:\n"
              R"([{"name":"search_query","description":"Patient name to search for","required":true,"default_value":null},)"
              R"({"name":"note","description":"A \"note\"","required":false,"default_value":"none"}])"
              "\n\nExtract the variable values from the command. Remove connecting words like 'called', 'named', 'with', "
              "etc. Return only the actual values.\n\nRespond with JSON object with variable names as keys and extracted "
              "values as strings.");
    EXPECT_EQ(extraction_user_message("x", {}),
              "User command: x\n\nRequired variables:\n[]\n\nExtract the variable values from the command. Remove "
              "connecting words like 'called', 'named', 'with', etc. Return only the actual values.\n\nRespond with JSON "
              "object with variable names as keys and extracted values as strings.");
}

}  // namespace
}  // namespace kelo::workflow::parser
