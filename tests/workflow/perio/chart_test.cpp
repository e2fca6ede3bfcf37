/*
 * Checks how a perio chart is read from JSON and how its location words, jaws and tooth order are
 * handled. The reader tests mostly hand text to read_text, which wraps it in a JSON string for
 * read_perio_value; the outcome is an error, a success without a chart, or a chart, so the result
 * is unwrapped twice. Errors come from two stages with different prefixes: text that does not
 * parse keeps the parser's position, while a chart of the wrong shape names one problem without a
 * position. The last test reads the chart from a run context's perio_data variable through
 * read_perio_data instead.
 */
#include "workflow/perio/chart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.hpp"
#include "workflow/context_fixture.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;

// The chart read from perio_data given as text, the way start_workflow passes it.
support::Result<std::optional<PerioLLMResponse>, WorkflowError> read_text(const std::string& text) {
    // Builds a JSON string that contains the text and does not parse it, so the parsing is left to
    // the reader. value lives only until this function returns, so the returned chart must not
    // point into it.
    const json value = text;
    return read_perio_value(&value);
}

// A success gives "<read>", so an input that should have failed shows up as a text mismatch, and
// error() is not called on a result without an error.
std::string error_of(const support::Result<std::optional<PerioLLMResponse>, WorkflowError>& read) {
    return read ? "<read>" : read.error().display();
}

// A one-row chart with the given measurement entry.
std::string row_with(const std::string& entry) {
    // The entry is pasted in as text, so its key order and any repeated keys reach the reader just
    // as a case wrote them.
    return R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal","measurements":[)" + entry + "]}]}";
}

TEST(PerioChartReader, NothingDictatedIsNoChart) {
    const json null_value = nullptr;
    const json envelope_of_null = json::parse(R"({"type":"perio","data":null})");
    // The cast gives the list's elements one common type; a bare nullptr would stop the loop's
    // type from being deduced.
    for (const json* value : {static_cast<const json*>(nullptr), &null_value, &envelope_of_null}) {
        auto read = read_perio_value(value);
        ASSERT_TRUE(read) << error_of(read);
        // No error but no chart: the outer result holds, the optional inside is empty. This is how
        // an absent chart differs from an empty one, which the next test reads as a chart without
        // rows.
        EXPECT_FALSE(*read);
    }
    // Blank here includes the no-break and the ideographic space, and the word null counts as
    // nothing also when blanks surround it.
    for (const char* text : {"", "  \n\t\r\n ", "null", " null\n", "\u00a0\u3000", R"({"type":"x","data":null})"}) {
        auto read = read_text(text);
        ASSERT_TRUE(read) << text << ": " << error_of(read);
        EXPECT_FALSE(*read) << text;
    }
}

TEST(PerioChartReader, ReadsObjectAndArrayForms) {
    PerioLLMResponse expected;
    // The location stays "bucal" as given: the reader does not correct spelling, which is left to
    // normalize_location.
    PerioSectionData row{"upper", "poc", "bucal", {}};
    row.measurements.push_back({16, {{3, std::nullopt, -1}, {"mesiobuccal"}, {}}});
    // -128 and 127 are the ends of the signed 8-bit range, and the nullopt in the entry above is a
    // site without a value, which differs from 0.
    row.measurements.push_back({17, {{-128, 0, 127}, {}, {"distobuccal", "midbuccal"}}});
    expected.sections.push_back(row);
    expected.mobility.push_back({"lower", {{31, 2}, {32, 0}}});
    expected.missing_teeth = {28, 18, 28};
    expected.warnings = {"first", "second"};

    // Keys may come in another order, and unknown ones (extra, note, unknown) are skipped with
    // whatever they hold.
    const std::string object_form = R"({
        "sections": [{"jaw": "upper", "type": "poc", "location": "bucal", "extra": {"deep": [1]},
                      "measurements": [{"tooth": 16, "values": [3, null, -1], "bleeding": ["mesiobuccal"], "note": true},
                                       {"values": [-128, 0, 127], "suppuration": ["distobuccal", "midbuccal"], "tooth": 17}]}],
        "mobility": [{"jaw": "lower", "measurements": [{"tooth": 31, "grade": 2}, {"grade": 0, "tooth": 32}]}],
        "missing_teeth": [28, 18, 28],
        "warnings": ["first", "second"],
        "unknown": null})";
    // Here the fields go by position. The measurement entries stay objects, because that type is
    // refused as an array, while mobility entries may be pairs such as [31, 2].
    const std::string array_form = R"([
        [["upper", "poc", "bucal", [{"tooth": 16, "values": [3, null, -1], "bleeding": ["mesiobuccal"]},
                                    {"tooth": 17, "values": [-128, 0, 127], "suppuration": ["distobuccal", "midbuccal"]}]]],
        [["lower", [[31, 2], [32, 0]]]],
        [28, 18, 28],
        ["first", "second"]])";
    for (const std::string& text : {object_form, array_form}) {
        auto read = read_text(text);
        ASSERT_TRUE(read) << error_of(read);
        ASSERT_TRUE(*read);
        EXPECT_EQ(**read, expected);
    }

    // A chart already held as a JSON value (not text) and one inside an envelope read the same.
    const json value = json::parse(object_form);
    auto as_value = read_perio_value(&value);
    ASSERT_TRUE(as_value && *as_value);
    EXPECT_EQ(**as_value, expected);
    // An envelope is known by having both type and data; their order and the type's text do not
    // matter.
    auto enveloped = read_text(R"({"data":)" + object_form + R"(,"type":"anything"})");
    ASSERT_TRUE(enveloped && *enveloped) << error_of(enveloped);
    EXPECT_EQ(**enveloped, expected);

    // Trailing list fields may be left off, in either form.
    for (const char* text : {R"({"sections":[]})", "[[]]", R"({"type":"t","data":{"sections":[]}})", R"( [[], []] )"}) {
        // sections itself may not be left off: "[]" and "{}" are errors, listed among the reader's
        // messages below.
        auto read = read_text(text);
        ASSERT_TRUE(read && *read) << text << ": " << error_of(read);
        EXPECT_EQ(**read, PerioLLMResponse{}) << text;
    }
}

TEST(PerioChartReader, ARepeatedKeyKeepsItsLaterValue) {
    // The first sections is null, which would be a type error if it were checked; the later value
    // replaces it before types are looked at.
    auto read = read_text(R"({"sections":null,"warnings":["old"],"sections":[],"warnings":["new"]})");
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_TRUE((*read)->sections.empty());
    EXPECT_EQ((*read)->warnings, std::vector<std::string>{"new"});

    auto entry = read_text(row_with(R"({"tooth":11,"values":[1,2,3],"tooth":12,"values":[4,5,6]})"));
    ASSERT_TRUE(entry && *entry) << error_of(entry);
    EXPECT_EQ((*entry)->sections[0].measurements[0].tooth, 12);
    EXPECT_EQ((*entry)->sections[0].measurements[0].sites.values, (SiteValues{4, 5, 6}));
}

TEST(PerioChartReader, TextThatIsNotJsonKeepsTheParsersPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x", "expected value at line 1 column 1"},
        {"  \n {\"sections\":[]} x", "trailing characters at line 1 column 17"},
        {"{\n  \"sections\": [\n", "EOF while parsing a list at line 2 column 15"},  // trimmed first
        {"{\n\"sections\":[]\n,", "EOF while parsing a value at line 3 column 1"},
        {"{\"sections\":[]", "EOF while parsing an object at line 1 column 14"},
        {"{\"sections\":[],}", "trailing comma at line 1 column 16"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of(read_text(text)), "Variable error: perio_data string is not valid JSON: " + message) << text;
    }
}

TEST(PerioChartReader, ReaderMessagesNameOneProblemWithoutPosition) {
    // Keys are compared with case, and data without type is no envelope, so its sections is not
    // seen. Text is parsed once: a string within the parsed value, with or without an envelope, is
    // refused even when it holds a readable chart. Numbers out of range are an invalid value, such
    // as 300 for u8, while 16.0 is an invalid type although it is whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `sections`"},
        {R"({"Sections":[]})", "missing field `sections`"},
        {R"({"data":{"sections":[]}})", "missing field `sections`"},
        {R"({"type":"perio","data":"{\"sections\":[]}"})", R"(invalid type: string "{\"sections\":[]}", expected struct PerioLLMResponse)"},
        {R"("{\"sections\":[]}")", R"(invalid type: string "{\"sections\":[]}", expected struct PerioLLMResponse)"},
        {"5", "invalid type: integer `5`, expected struct PerioLLMResponse"},
        {"[]", "invalid length 0, expected struct PerioLLMResponse with 4 elements"},
        {"[[],[],[],[],[]]", "invalid length 5, expected fewer elements in array"},
        {R"({"sections":null})", "invalid type: null, expected a sequence"},
        {R"({"sections":{}})", "invalid type: map, expected a sequence"},
        {R"({"sections":[],"missing_teeth":[300]})", "invalid value: integer `300`, expected u8"},
        {R"({"sections":[],"missing_teeth":["18"]})", R"(invalid type: string "18", expected u8)"},
        {R"({"sections":[],"warnings":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"sections":[{"location":"buccal","measurements":[]}]})", "missing field `jaw`"},
        {R"({"sections":[{"jaw":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"sections":[["upper","poc","buccal"]]})", "invalid length 3, expected struct PerioSectionData with 4 elements"},
        {R"({"sections":[["upper","poc","buccal",[],[]]]})", "invalid length 5, expected fewer elements in array"},
        {row_with("[16,[1,2,3]]"), "invalid type: sequence, expected struct ToothMeasurementEntry"},
        {row_with(R"({"bleeding":[]})"), "missing field `tooth`"},
        {row_with(R"({"tooth":16})"), "missing field `values`"},
        // A wrongly typed value of the entry's sites stops the read before the absent tooth is named.
        {row_with(R"({"values":"x"})"), R"(invalid type: string "x", expected an array of length 3)"},
        {row_with(R"({"values":[1,2,3],"suppuration":{}})"), "invalid type: map, expected a sequence"},
        {row_with(R"({"tooth":"16","values":[1,2,3]})"), R"(invalid type: string "16", expected u8)"},
        {row_with(R"({"tooth":-1,"values":[1,2,3]})"), "invalid value: integer `-1`, expected u8"},
        {row_with(R"({"tooth":16.0,"values":[1,2,3]})"), "invalid type: floating point `16.0`, expected u8"},
        {row_with(R"({"tooth":16,"values":[1,2]})"), "invalid length 2, expected an array of length 3"},
        {row_with(R"({"tooth":16,"values":[1,2,3,4]})"), "invalid length 4, expected 3 elements in sequence"},
        {row_with(R"({"tooth":16,"values":null})"), "invalid type: null, expected an array of length 3"},
        {row_with(R"({"tooth":16,"values":[1,2.5,3]})"), "invalid type: floating point `2.5`, expected i8"},
        {row_with(R"({"tooth":16,"values":[1,200,3]})"), "invalid value: integer `200`, expected i8"},
        {row_with(R"({"tooth":16,"values":[1,-129,3]})"), "invalid value: integer `-129`, expected i8"},
        {row_with(R"({"tooth":16,"values":[1,"2",3]})"), R"(invalid type: string "2", expected i8)"},
        {row_with(R"({"tooth":16,"values":[1,2,3],"bleeding":null})"), "invalid type: null, expected a sequence"},
        {row_with(R"({"tooth":16,"values":[1,2,3],"suppuration":[true]})"), "invalid type: boolean `true`, expected a string"},
        // While the keys of an object are read, the first wrongly typed value in the text's own
        // key order stops the reading; a missing key is named only afterwards, in table order.
        {row_with(R"({"values":"x","tooth":"16"})"), R"(invalid type: string "x", expected an array of length 3)"},
        {row_with(R"({"tooth":"16","values":"x"})"), R"(invalid type: string "16", expected u8)"},
        {row_with(R"({"suppuration":null,"tooth":300})"), "invalid type: null, expected a sequence"},
        {row_with(R"({"tooth":300,"suppuration":null})"), "invalid value: integer `300`, expected u8"},
        {row_with(R"({"values":[1,2,3,4],"tooth":-1})"), "invalid length 4, expected 3 elements in sequence"},
        {row_with(R"({"bleeding":[1],"values":[1,2.5,3]})"), "invalid type: integer `1`, expected a string"},
        {row_with(R"({"values":[1,2.5,3],"bleeding":[1]})"), "invalid type: floating point `2.5`, expected i8"},
        // Nothing wrongly typed: the first key absent in table order.
        {row_with(R"({"suppuration":[],"bleeding":[]})"), "missing field `tooth`"},
        {row_with(R"({"values":[1,2,3]})"), "missing field `tooth`"},
        // A key given twice keeps its first place, with its later value.
        {row_with(R"({"tooth":16,"values":"x","tooth":"a"})"), R"(invalid type: string "a", expected u8)"},
        {row_with(R"({"tooth":"a","values":"x","tooth":16})"), R"(invalid type: string "x", expected an array of length 3)"},
        // Every object of the chart is read the same way.
        {R"({"sections":[{"type":1,"jaw":2}]})", "invalid type: integer `1`, expected a string"},
        {R"({"sections":[{"jaw":2,"type":1}]})", "invalid type: integer `2`, expected a string"},
        {R"({"warnings":[1],"sections":null})", "invalid type: integer `1`, expected a string"},
        {R"({"sections":null,"warnings":[1]})", "invalid type: null, expected a sequence"},
        {R"({"type":"t","data":{"warnings":[1],"sections":5},"data":{"missing_teeth":[-1],"sections":5}})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"sections":[],"mobility":[{"jaw":"upper","measurements":[{"tooth":16}]}]})", "missing field `grade`"},
        {R"({"sections":[],"mobility":[["upper"]]})", "invalid length 1, expected struct MobilityData with 2 elements"},
        {R"({"sections":[],"mobility":[["upper",[[16]]]]})", "invalid length 1, expected struct MobilityToothEntry with 2 elements"},
        {R"({"sections":[],"mobility":[["upper",[[16,1,2]]]]})", "invalid length 3, expected fewer elements in array"},
    };
    // In the case with two data keys the later one is read, and its missing_teeth comes first, so
    // -1 is reported and not the 5 in sections.
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of(read_text(text)), "Variable error: Failed to deserialize perio_data: " + message) << text;
    }
}

// A chart of {"sections":"aaaa…"} with a 10 MiB string: the error that goes back to the web
// views (in "workflow:thinking" and "workflow:complete") names the string by its beginning.
TEST(PerioChartReader, AHugeMistypedStringIsQuotedByItsBeginning) {
    // 10u << 20 is 10 * 1048576 = 10485760, the byte count the message has to give. The string is
    // plain ASCII, so cutting it at a byte limit cannot split a character.
    const std::string huge(10u << 20, 'a');
    const std::string error = error_of(read_text(R"({"sections":")" + huge + R"("})"));
    EXPECT_EQ(error, "Variable error: Failed to deserialize perio_data: invalid type: string \"" +
                         huge.substr(0, support::kMaxQuotedValueBytes) +
                         "\"\u2026 (10485760 bytes in all), expected a sequence");
    EXPECT_LT(error.size(), 512u);
}

TEST(PerioLocations, SpokenVariantsMapExactly) {
    // The lookup neither lowers case nor trims: "Buccal" and " buccal" come back unchanged, as do
    // unknown words and the empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bucal", "buccal"},     {"buccal", "buccal"},     {"buckle", "buccal"},     {"buccle", "buccal"},
        {"facial", "buccal"},    {"palato", "palatal"},    {"palatal", "palatal"},   {"palatial", "palatal"},
        {"pallatal", "palatal"}, {"lingual", "lingual"},   {"linguae", "lingual"},   {"linkable", "lingual"},
        {"Buccal", "Buccal"},    {" buccal", " buccal"},   {"mesial", "mesial"},     {"", ""},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(normalize_location(word), expected) << word;
}

TEST(PerioLocations, SectionLabelsAndJawFilters) {
    // Each of the three words is mapped on its own, and the location is normalised first:
    // "palatial" becomes "palatal" and then "Palatal". A word without a mapping is kept as it is,
    // such as "POC", "left" or "mesial".
    const std::vector<std::pair<PerioSectionData, std::string>> labels = {
        {{"upper", "poc", "buccal", {}}, "Upper Poc Buccal"},
        {{"upper", "rec", "palatial", {}}, "Upper Rec Palatal"},
        {{"lower", "poc", "linkable", {}}, "Lower Poc Lingual"},
        {{"lower", "rec", "bucal", {}}, "Lower Rec Buccal"},
        {{"Upper", "POC", "Buccal", {}}, "Upper POC Buccal"},
        {{"left", "cal", "mesial", {}}, "left cal mesial"},
    };
    for (const auto& [section, label] : labels) EXPECT_EQ(section_label(section), label);

    const std::vector<PerioSectionData> sections = {
        {"upper", "poc", "buccal", {}}, {"Upper", "poc", "buccal", {}}, {"lower", "poc", "buccal", {}},
        {" upper", "rec", "buccal", {}}, {"upper", "rec", "palatal", {}}, {"lower ", "rec", "buccal", {}},
    };
    // The filters return pointers into the given vector, so it must outlive them and not be
    // resized meanwhile. Only the exact words upper and lower count: "Upper", " upper" and "lower
    // " are in neither list.
    EXPECT_EQ(upper_sections(sections), (std::vector<const PerioSectionData*>{&sections[0], &sections[4]}));
    EXPECT_EQ(lower_sections(sections), (std::vector<const PerioSectionData*>{&sections[2]}));
}

TEST(PerioChartOrders, RunFromTheBackToothAcrossTheMidline) {
    // The numbers fall from 18 to 11 and then rise from 21 to 28, so sorting them would break the
    // order; the lower jaw does the same from 48 to 41 and 31 to 38.
    EXPECT_EQ(CHART_ORDER_UPPER, (ChartOrder{18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28}));
    EXPECT_EQ(CHART_ORDER_LOWER, (ChartOrder{48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38}));
}

class PerioChartFromContext : public workflow::testing::ContextFixture {};

TEST_F(PerioChartFromContext, ReadsTheRunVariableAndChangesNothing) {
    auto ctx = make_context();
    auto absent = read_perio_data(ctx);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // "Perio_data" is a decoy: its text is not JSON, so a lookup that ignored case and picked it
    // would fail.
    ctx.set_variables({{"perio_data", R"({"sections":[],"missing_teeth":[18]})"}, {"Perio_data", "broken"}});
    const VariableMap before = ctx.variables;
    auto read = read_perio_data(ctx);
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ((*read)->missing_teeth, std::vector<std::uint8_t>{18});
    EXPECT_EQ(ctx.variables, before);

    // An object set as the variable goes to the reader without text parsing, and an empty one
    // gives the same message as the text "{}".
    ctx.set_variable("perio_data", json::object());
    EXPECT_EQ(error_of(read_perio_data(ctx)), "Variable error: Failed to deserialize perio_data: missing field `sections`");
}

}  // namespace
}  // namespace kelo::workflow::perio
