// The keyword matchers: the command parser and the trigger matcher, with the built-in list and
// with small lists of their own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/parser_fixture.hpp"
#include "workflow/parser/lowered_text.hpp"
#include "workflow/parser/parser.hpp"
#include "workflow/summary.hpp"

namespace kelo::workflow::parser {
namespace {

using workflow::testing::builtin_summaries;

WorkflowSummary summary(std::string id, std::string name, std::vector<std::string> triggers) {
    WorkflowSummary s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.trigger_patterns = std::move(triggers);
    return s;
}

// confidence also says whether a match is expected at all, and variables is compared only for rows
// that match.
struct ParseRow {
    const char* name;
    std::string input;
    std::optional<float> confidence;  // nullopt: no match
    std::map<std::string, std::string> variables;
};

TEST(ParseInput, BuiltInTriggers) {
    // Confidence is 1.0 when a pattern is the whole trimmed text, 0.9 at its start and 0.7 further
    // in. Word limits play no part, so "Periodontal" matches "perio" and leaves "dontal". The
    // value is what follows the match, trimmed but with its typed case, and there is no variable
    // when nothing follows.
    const std::vector<ParseRow> rows = {
        {"longer pattern wins over perio", "Perio chart upper left", 0.9f, {{"value", "upper left"}}},
        {"whole text", "perio", 1.0f, {}},
        {"inside the text, longest pattern", "please do perio charting now", 0.7f, {{"value", "now"}}},
        {"blanks around, typed case kept", "  Perio Chart UL  ", 0.9f, {{"value", "UL"}}},
        {"pattern inside a word", "Periodontal", 0.9f, {{"value", "dontal"}}},
        {"upper case like lower case", "PERIO CHART", 1.0f, {}},
        {"empty", "", std::nullopt, {}},
        {"blanks only", " \t\u3000 ", std::nullopt, {}},
        {"no pattern", "chart the teeth", std::nullopt, {}},
        // Lower-casing lengthens "İ" and shortens the Kelvin sign and capital sharp s before
        // and after the match: the value is still the typed characters after it.
        {"length-changing letters", "İİ\u212A perio chart \u1E9Eİ Ärger", 0.7f, {{"value", "\u1E9Eİ Ärger"}}},
        {"final sigma before the match", "ΟΔΟΣ perio ΣΑΣ", 0.7f, {{"value", "ΣΑΣ"}}},
    };
    const auto workflows = builtin_summaries();
    for (const ParseRow& row : rows) {
        const auto parsed = parse_input(workflows, row.input);
        ASSERT_EQ(parsed.has_value(), row.confidence.has_value()) << row.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->workflow_id, "system-perio-charting") << row.name;
        EXPECT_EQ(parsed->workflow_name, "Perio Charting") << row.name;
        EXPECT_EQ(parsed->confidence, *row.confidence) << row.name;
        EXPECT_EQ(parsed->variables, row.variables) << row.name;
    }
}

TEST(ParseInput, ReplyKeysInOrder) {
    const auto parsed = parse_input(builtin_summaries(), "Perio chart upper left");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(support::dump_compact(parsed->to_json()),
              R"({"workflow_id":"system-perio-charting","workflow_name":"Perio Charting","variables":{"value":"upper left"},"confidence":0.9})");
    const auto bare = parse_input(builtin_summaries(), "perio");
    ASSERT_TRUE(bare);
    EXPECT_EQ(support::dump_compact(bare->to_json()),
              R"({"workflow_id":"system-perio-charting","workflow_name":"Perio Charting","variables":{},"confidence":1.0})");
}

TEST(ParseInput, VariableNameFollowsTheWorkflowName) {
    // The workflow's name chooses the variable, without regard to case. "Patient search" contains
    // words of two rules, and patient goes before search.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Add Patient", "patient_name"},      {"Patient search", "patient_name"}, {"Search records", "query"},
        {"FIND things", "query"},             {"Book Appointment", "appointment_details"},
        {"Perio Charting", "value"},
    };
    for (const auto& [name, variable] : rows) {
        const auto parsed = parse_input({summary("w", name, {"go"})}, "go Rilo Doe");
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->variables, (std::map<std::string, std::string>{{variable, "Rilo Doe"}})) << name;
    }
}

TEST(ParseInput, LongestPatternAcrossWorkflowsEarlierOnEqualLength) {
    // In "open chart x now" the lengths are 4 for "open", 5 for "chart" and 7 for "chart x", so
    // second wins although "open" comes earlier in the text. In "chart the shade" both candidates
    // have 5 letters and the earlier workflow wins; "shade" alone is the same tie between second
    // and third.
    const std::vector<WorkflowSummary> workflows = {
        summary("first", "First", {"open", "chart"}),
        summary("second", "Second", {"chart x", "shade"}),
        summary("third", "Third", {"shade"}),
    };
    EXPECT_EQ(parse_input(workflows, "open chart x now")->workflow_id, "second");
    EXPECT_EQ(parse_input(workflows, "chart the shade")->workflow_id, "first");
    EXPECT_EQ(parse_input(workflows, "shade")->workflow_id, "second");
    // Patterns are lower-cased but not trimmed.
    EXPECT_FALSE(parse_input({summary("w", "W", {" go "})}, "go"));
    EXPECT_EQ(parse_input({summary("w", "W", {"GO"})}, "go")->confidence, 1.0f);
}

TEST(ParseInput, MatchEndingInsideALowerCasedLetterTakesTheWholeLetter) {
    // "İ" lower-cases to "i" and a combining dot; a pattern ending at the "i" has matched it.
    const auto parsed = parse_input({summary("w", "W", {"peri"})}, "PERİ x");
    ASSERT_TRUE(parsed);
    // Cutting straight after the "i" would leave the combining dot at the front of the value; the
    // cut moves past the whole typed letter.
    EXPECT_EQ(parsed->variables, (std::map<std::string, std::string>{{"value", "x"}}));
}

TEST(LoweredText, MapsOffsetsBackToTheSource) {
    const std::string source = "A\u212AİB";  // 1 + 3 + 2 + 1 bytes; lower-cased 1 + 1 + 3 + 1
    const LoweredText lowered(source);
    EXPECT_EQ(lowered.text(), "aki\u0307b");
    // Each pair is an offset in the lowered text and the source offset it maps to. Offset 2, after
    // "ak", lies behind 1 + 3 = 4 source bytes. 3, 4 and 5 fall inside or at the end of the letter
    // that became three bytes, so they give 4 + 2 = 6. An offset past the end gives the source's
    // length, 7.
    const std::vector<std::pair<std::size_t, std::size_t>> offsets = {{0, 0}, {1, 1}, {2, 4}, {3, 6}, {4, 6},
                                                                      {5, 6}, {6, 7}, {99, 7}};
    for (const auto& [from, to] : offsets) EXPECT_EQ(lowered.source_offset_after(from), to) << from;
    // Ill-formed bytes stand for U+FFFD in the copy and are cut out whole.
    const LoweredText broken("X\xFFY");
    EXPECT_EQ(broken.text(), "x\uFFFDy");
    // U+FFFD takes 3 bytes in the copy but stands for one source byte, so offset 1 + 3 = 4 maps to
    // 2, where "Y" begins.
    EXPECT_EQ(broken.source_after(4), "Y");
}

TEST(FindWorkflowByTrigger, ScoresOfTheBuiltInPatterns) {
    // Unlike parse_input, this matcher does not trim, so a leading blank turns 1.0 into 0.85.
    // "pocket" fails because the whole pattern has to occur in the text, not the text in a
    // pattern.
    const std::vector<std::pair<std::string, std::optional<float>>> rows = {
        {"perio chart", 1.0f},   {"perio charting please", 0.95f}, {"please perio", 0.85f},
        {"PERIO CHART", 1.0f},   {" perio chart", 0.85f},          {"pocket", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, score] : rows) {
        const auto match = find_workflow_by_trigger(input);
        ASSERT_EQ(match.has_value(), score.has_value()) << input;
        if (!match) continue;
        EXPECT_EQ(match->workflow->id, "system-perio-charting") << input;
        EXPECT_EQ(match->score, *score) << input;
    }
}

TEST(FindWorkflowByTrigger, BestScoreEarlierOnEqualScoresOverTheCatalogue) {
    WorkflowDefinition a;
    a.id = "a";
    a.trigger_patterns = {"x ray", "chart"};
    WorkflowDefinition b;
    b.id = "b";
    b.trigger_patterns = {"chart"};
    registry::ScopedCatalogue catalogue({a, b});
    // Both workflows score 1.0 here, so the first in the catalogue is taken.
    EXPECT_EQ(find_workflow_by_trigger("chart")->workflow->id, "a");
    EXPECT_EQ(find_workflow_by_trigger("chart x ray")->workflow->id, "a");
    const auto match = find_workflow_by_trigger("chart x ray");
    // For a, "x ray" inside the text gives 0.85 and "chart" at the start 0.95; the best pattern
    // counts, not the first listed. b also reaches 0.95 and loses the tie.
    EXPECT_EQ(match->score, 0.95f);
}

}  // namespace
}  // namespace kelo::workflow::parser
