/*
 * Composes record and union readers for several nested JSON shapes and checks the structs they
 * fill and the exact text of their refusals. In each group plain structs hold the result, and
 * inner readers are built first and handed to the outer ones, mostly inside a function-local
 * static that the tests share. Inputs go through read_value after json::parse, or through
 * read_text, which adds positions and sees repeated keys that a parsed value has already merged.
 * Declaration order in a reader matters throughout, since array elements, missing-field reports
 * and variant choice depend on it.
 */
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/read_error_text.hpp"

namespace kelo::support::json_read {
namespace {

using nlohmann::json;

// --- Worked example: two records, one nested in the other -------------------------------------
//
// Each record lists its fields in declared order (the order of the array form and of
// missing-field reports). Member types pick their reader (string, u8, vectors, optionals ...);
// a nested record is passed explicitly, here wrapped in list().

struct Grade {
    std::uint8_t tooth = 0;
    std::uint8_t grade = 0;
};

// The member order here has no effect on reading; the order of the calls on the Record decides
// which array element goes where.
struct Mobility {
    std::string jaw;
    std::vector<Grade> measurements;
    std::optional<std::string> note;
};

// The static is built on the first call and lives to the end of the program, so the returned
// reference can be kept and later calls cost no rebuilding.
const Reader<Mobility>& mobility_reader() {
    static const Reader<Mobility> reader = as_reader(
        Record<Mobility>("struct MobilityData")
            .required("jaw", &Mobility::jaw)
            .required("measurements", &Mobility::measurements,
                      list(Record<Grade>("struct MobilityToothEntry")
                               .required("tooth", &Grade::tooth)
                               .required("grade", &Grade::grade)))
            .optional("note", &Mobility::note));
    return reader;
}

TEST(WorkedExample, ReadsObjectsArraysAndReportsFaults) {
    // The two measurements use both forms in one list: an object with named fields, then [17, 1],
    // where 17 goes to tooth and 1 to grade because they were declared in that order. The key
    // extra is unknown and skipped, and the absent note stays empty.
    const auto ok = read_text(R"({"jaw": "upper", "measurements": [{"tooth": 16, "grade": 2}, [17, 1]], "extra": {}})",
                              mobility_reader());
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->jaw, "upper");
    ASSERT_EQ(ok->measurements.size(), 2u);
    EXPECT_EQ(ok->measurements[1].tooth, 17);
    EXPECT_EQ(ok->measurements[1].grade, 1);
    EXPECT_EQ(ok->note, std::nullopt);

    // A missing field can be known only when its object ends, so column 47 is the closing brace of
    // the inner {"tooth": 16}, not the end of the whole text.
    EXPECT_EQ(error_of(read_text(R"({"jaw": "upper", "measurements": [{"tooth": 16}]})", mobility_reader())),
              "missing field `grade` at line 1 column 47");
    // The same fault from a parsed value has no position to give.
    EXPECT_EQ(error_of(read_value(json::parse(R"({"jaw": "upper", "measurements": [{"tooth": 16}]})"), mobility_reader())),
              "missing field `grade`");
}

// --- The perio chart: flattened members, defaults, array forms ---------------------------------

struct Site {
    // Three places are fixed by the type, and each can be empty on its own, so null and -1 stay
    // distinct. The i8 sets the range: 200 is refused.
    std::array<std::optional<std::int8_t>, 3> values{};
    std::vector<std::string> bleeding;
};
// The JSON has no key named site: tooth, values and bleeding stand side by side in one object, and
// flatten() shares them out between the two structs.
struct Entry {
    std::uint8_t tooth = 0;
    Site site;
};
struct Row {
    std::string jaw, type, location;
    std::vector<Entry> measurements;
};
struct Chart {
    std::vector<Row> sections;
    std::vector<std::uint8_t> missing_teeth;
    std::vector<std::string> warnings;
};

const Reader<Chart>& chart_reader() {
    // A lambda run once fills the static, so the partial readers can have names while they are put
    // together from the inside out: site, entry, row, then the chart.
    static const Reader<Chart> reader = [] {
        // A defaulted field may be left out and is then empty, but an explicit null is still read
        // as a value and refused as not being a sequence.
        const auto site = Record<Site>("struct ToothSiteData")
                              .required("values", &Site::values)
                              .defaulted("bleeding", &Site::bleeding);
        // With a flattened member the entry can be read from an object only: [16, [1, 2, 3]] is
        // refused as a sequence, while the row and the chart do accept their array forms.
        const auto entry = Record<Entry>("struct ToothMeasurementEntry")
                               .required("tooth", &Entry::tooth)
                               .flatten(&Entry::site, site);
        const auto row = Record<Row>("struct PerioSectionData")
                             .required("jaw", &Row::jaw)
                             .required("type", &Row::type)
                             .required("location", &Row::location)
                             .required("measurements", &Row::measurements, list(entry));
        return as_reader(Record<Chart>("struct PerioLLMResponse")
                             .required("sections", &Chart::sections, list(row))
                             .defaulted("missing_teeth", &Chart::missing_teeth)
                             .defaulted("warnings", &Chart::warnings));
    }();
    return reader;
}

// The text must be valid JSON, because json::parse throws on a syntax error before the reader
// runs. The errors returned carry no position.
std::string chart_error(const std::string& text) { return error_of(read_value(json::parse(text), chart_reader())); }

// The argument is pasted in as raw text after the key, so a caller can close the array and go on
// with more keys of the same entry, as in [1, 2, 3], "bleeding": null. The suffix then closes the
// entry, the row and the chart.
std::string with_values(const std::string& values) {
    return R"({"sections": [{"jaw": "upper", "type": "poc", "location": "buccal", "measurements": [{"tooth": 16, "values": )" +
           values + "}]}]}";
}

TEST(PerioChartRecords, ReadsTheChartAndIgnoresUnknownKeysAtEveryDepth) {
    // Unknown keys stand in the row (x), in the entry (zz) and at the top (Warnings). The second
    // row is in array form, its four elements being jaw, type, location and an empty list of
    // measurements.
    const auto chart = read_value(json::parse(R"({
        "sections": [{"jaw": "upper", "type": "poc", "location": "buccal", "x": {"deep": [1]},
                      "measurements": [{"tooth": 16, "values": [3, null, -1], "bleeding": ["mesiobuccal"], "zz": 1}]},
                     ["lower", "rec", "lingual", []]],
        "missing_teeth": [18], "Warnings": 5})"),
                                  chart_reader());
    ASSERT_TRUE(chart.ok()) << chart.error().text();
    ASSERT_EQ(chart->sections.size(), 2u);
    // This refers into the chart's own storage, so it holds only as long as chart does.
    const Entry& e = chart->sections[0].measurements.at(0);
    EXPECT_EQ(e.tooth, 16);
    EXPECT_EQ(e.site.values[0], 3);
    EXPECT_EQ(e.site.values[1], std::nullopt);
    EXPECT_EQ(e.site.values[2], -1);
    EXPECT_EQ(e.site.bleeding, std::vector<std::string>{"mesiobuccal"});
    EXPECT_EQ(chart->sections[1].location, "lingual");
    EXPECT_EQ(chart->missing_teeth, std::vector<std::uint8_t>{18});
    // Warnings with a capital is an unknown key, so its 5 is neither stored nor refused as a
    // mistyped list.
    EXPECT_TRUE(chart->warnings.empty());

    // Only sections is required; an empty list satisfies it, and the two defaulted lists come out
    // empty.
    const auto empty = read_value(json::parse(R"({"sections": []})"), chart_reader());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->sections.empty() && empty->missing_teeth.empty() && empty->warnings.empty());
}

TEST(PerioChartRecords, FaultsFromAPlainValue) {
    const std::string row3 = R"({"sections": [["upper", "poc", "buccal"]]})";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The replace() calls find their offset in with_values(""), which works because the text
    // before the values is the same for every argument. One turns tooth 16 into 300; the other
    // renames "values" to "valuez", which is then an unknown key and leaves values missing. Four
    // values are worded as "3 elements in sequence" because the field is flattened; a row in array
    // form with a surplus element says "fewer elements in array".
    const Case cases[] = {
        {"empty_object", "{}", "missing field `sections`"},
        {"key_case_differs", R"({"Sections": []})", "missing field `sections`"},
        {"chart_is_a_string", R"("{\"sections\": []}")", "invalid type: string \"{\\\"sections\\\": []}\", expected struct PerioLLMResponse"},
        {"sections_null", R"({"sections": null})", "invalid type: null, expected a sequence"},
        {"first_missing_in_declared_order", R"({"sections": [{"location": "buccal"}]})", "missing field `jaw`"},
        {"wrong_type_stops_before_missing", R"({"sections": [{"jaw": 5}]})", "invalid type: integer `5`, expected a string"},
        {"row_array_too_short", row3, "invalid length 3, expected struct PerioSectionData with 4 elements"},
        {"row_array_too_long", R"({"sections": [["upper", "poc", "buccal", [], 1]]})", "invalid length 5, expected fewer elements in array"},
        {"chart_array_empty", "[]", "invalid length 0, expected struct PerioLLMResponse with 3 elements"},
        {"entry_as_array", R"({"sections": [["upper", "poc", "buccal", [[16, [1, 2, 3]]]]]})",
         "invalid type: sequence, expected struct ToothMeasurementEntry"},
        {"tooth_out_of_range", with_values("[1, 2, 3]").replace(with_values("").find("16"), 2, "300"),
         "invalid value: integer `300`, expected u8"},
        {"values_two", with_values("[1, 2]"), "invalid length 2, expected an array of length 3"},
        {"values_four", with_values("[1, 2, 3, 4]"), "invalid length 4, expected 3 elements in sequence"},
        {"values_fraction", with_values("[1, 2.5, 3]"), "invalid type: floating point `2.5`, expected i8"},
        {"values_out_of_i8", with_values("[200, 1, 1]"), "invalid value: integer `200`, expected i8"},
        {"values_missing", with_values("[1,2,3], \"tooth\": 1").replace(with_values("").find("\"values\""), 8, "\"valuez\""),
         "missing field `values`"},
        {"bleeding_null", with_values(R"([1, 2, 3], "bleeding": null)"), "invalid type: null, expected a sequence"},
        {"missing_teeth_of_text", R"({"sections": [], "missing_teeth": ["18"]})", "invalid type: string \"18\", expected u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(chart_error(c.text), c.error) << c.name;
}

TEST(PerioChartRecords, TypeErrorsOfFlattenedMembersComeBeforeMissingFields) {
    // A wrongly typed value stops the read, the flattened members' too; only then is the first
    // absent field reported, in declared order with the flattened record's at its place.
    struct Case {
        const char* name;
        std::string entry;
        const char* error;
    };
    // In own_type_error_first both fields are mistyped and the entry's own tooth is reported. In
    // both_absent, tooth and values are missing and tooth is named, being declared ahead of the
    // flattened record. A short array counts as a wrong value, so values_short_tooth_absent
    // reports the length and not the missing tooth.
    const Case cases[] = {
        {"values_mistyped_tooth_absent", R"({"values": "x"})", "invalid type: string \"x\", expected an array of length 3"},
        {"bleeding_mistyped_tooth_absent", R"({"values": [1, 2, 3], "bleeding": 5})", "invalid type: integer `5`, expected a sequence"},
        {"values_short_tooth_absent", R"({"values": [1, 2]})", "invalid length 2, expected an array of length 3"},
        {"own_type_error_first", R"({"values": "x", "tooth": "16"})", "invalid type: string \"16\", expected u8"},
        {"both_absent", R"({"bleeding": []})", "missing field `tooth`"},
        {"tooth_absent", R"({"values": [1, 2, 3]})", "missing field `tooth`"},
        {"values_absent", R"({"tooth": 16})", "missing field `values`"},
    };
    for (const auto& c : cases) {
        // The rest of the chart is complete and well typed, so the entry under test is the only
        // thing that can be refused.
        const std::string text =
            R"({"sections": [{"jaw": "upper", "type": "poc", "location": "buccal", "measurements": [)" + c.entry + "]}]}";
        EXPECT_EQ(chart_error(text), c.error) << c.name;
    }
}

TEST(PerioChartRecords, FaultsFromTextCarryPositions) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Each column can be counted in the text. The duplicate is reported at column 27, the closing
    // quote of the second key, before its value is read. The flattened fault is at column 47, the
    // entry's closing brace, and not at the bracket in column 46, since flattened fields are read
    // once the entry has ended. The text with a NUL is joined as std::string because a plain C
    // string would end there; the NUL is column 17, just past 16 valid characters.
    const Case cases[] = {
        {"scalar_after_it", R"({"sections": 5})", "invalid type: integer `5`, expected a sequence at line 1 column 14"},
        {"container_at_its_start", R"({"sections": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
        {"missing_at_object_end", R"({"sections": [{}]})", "missing field `jaw` at line 1 column 16"},
        {"duplicate_after_key", R"({"sections": [], "sections": []})", "duplicate field `sections` at line 1 column 27"},
        {"surplus_element", "{\"sections\": [[\"upper\", \"poc\", \"buccal\", [],\n 1]]}", "trailing characters at line 2 column 2"},
        {"flattened_at_entry_end", "{\"sections\": [{\"jaw\": \"upper\", \"type\": \"poc\", \"location\": \"b\",\n"
                                   "  \"measurements\": [{\"tooth\": 16, \"values\": [1]}]}]}",
         "invalid length 1, expected an array of length 3 at line 2 column 47"},
        {"syntax_first", R"({"sections": 5,})", "trailing comma at line 1 column 16"},
        {"text_after_a_nul", std::string(R"({"sections": []})") + '\0' + R"({"not":"json)", "trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_text(c.text, chart_reader())), c.error) << c.name;
}

TEST(PerioChartRecords, DuplicateKeysCanKeepTheLaterValue) {
    const std::string text = R"({"sections": 5, "warnings": ["a"], "sections": [], "warnings": ["b"]})";
    // Failing on duplicates, the first value is read (and refused) before the second is seen.
    EXPECT_EQ(error_of(read_text(text, chart_reader())), "invalid type: integer `5`, expected a sequence at line 1 column 14");
    // With LastWins the 5 is never held against the reader: the later empty list replaces it, so a
    // text refused above is accepted here. The same rule leaves "b" as the only warning instead of
    // joining the two lists.
    const auto chart = read_text(text, chart_reader(), Duplicates::LastWins);
    ASSERT_TRUE(chart.ok()) << chart.error().text();
    EXPECT_EQ(chart->warnings, std::vector<std::string>{"b"});
}

// --- A layout read from a plain value: unit enums and defaulted fields --------------------------

enum class Upper { Buccal, Palatal };
// A separate type from Upper although both start with Buccal, so each field gets its own table of
// words and palatal cannot be read for the lower one.
enum class Lower { Buccal, Lingual };
// Buccal is both the initialiser given here and the zero value of each enum.
struct Layout {
    Upper upper_top = Upper::Buccal;
    Lower lower_top = Lower::Buccal;
};

TEST(LayoutRecord, DefaultsAndWords) {
    // The Record is used directly here, without as_reader(); read_value accepts either.
    const auto layout = Record<Layout>("struct PerioJawLayout")
                            .defaulted("upperTop", &Layout::upper_top,
                                       words<Upper>({{"buccal", Upper::Buccal}, {"palatal", Upper::Palatal}}))
                            .defaulted("lowerTop", &Layout::lower_top,
                                       words<Lower>({{"buccal", Lower::Buccal}, {"lingual", Lower::Lingual}}));
    // Three spellings of the same layout: an object, an array that stops after the first field,
    // and an object whose word is itself a single-key object. The short array is allowed because
    // the field it leaves out is defaulted; a required one would give an invalid length.
    for (const char* text : {R"({"upperTop": "palatal"})", R"(["palatal"])", R"({"upperTop": {"palatal": null}})"}) {
        const auto r = read_value(json::parse(text), layout);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r->upper_top, Upper::Palatal) << text;
        EXPECT_EQ(r->lower_top, Lower::Buccal) << text;
    }
    // With every field defaulted, even the empty object and the empty array are complete layouts.
    for (const char* text : {"{}", "[]"}) {
        const auto r = read_value(json::parse(text), layout);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r->upper_top, Upper::Buccal);
    }
    EXPECT_EQ(read_value(json::parse(R"(["buccal", "lingual"])"), layout)->lower_top, Lower::Lingual);
    EXPECT_EQ(error_of(read_value(json::parse(R"({"upperTop": "Palatal"})"), layout)),
              "unknown variant `Palatal`, expected `buccal` or `palatal`");
    // Defaults loosen only the lower bound: three elements for two fields are still too many.
    EXPECT_EQ(error_of(read_value(json::parse(R"(["buccal", "buccal", "buccal"])"), layout)),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(error_of(read_value(json(true), layout)), "invalid type: boolean `true`, expected struct PerioJawLayout");
}

// --- Wire records: untagged parts, u32 counts, array forms ---------------------------------------

struct Blob {
    std::string mime_type, data;
    // A type with this static function brings its own reader, so a record that has it as a member
    // can name the key and the member alone.
    static Record<Blob> json_reader() {
        return Record<Blob>("struct GeminiBlob").required("mimeType", &Blob::mime_type).required("data", &Blob::data);
    }
};
struct TextPart {
    std::string text;
};
struct InlinePart {
    Blob inline_data;
};
using Part = std::variant<TextPart, InlinePart>;
// The parts keep the order of the JSON list, and each one remembers by its variant index which
// shape it matched.
struct Content {
    std::string role;
    std::vector<Part> parts;
};
// The counts are u32: 4294967295 is the largest that is read, while -1 and 1.5 are refused, the
// first as a value and the second as a type.
struct Usage {
    std::uint32_t prompt = 0, candidates = 0, total = 0;
};
struct Candidate {
    Content content;
    std::optional<std::string> finish_reason;
};
// Null for either field gives an empty optional, which stays distinct from a list that is present
// with nothing in it.
struct Response {
    std::optional<std::vector<Candidate>> candidates;
    std::optional<Usage> usage;
};

const Reader<Response>& response_reader() {
    static const Reader<Response> reader = [] {
        // The variants are tried in the order listed, and the first that reads wins, so moving
        // Text behind InlineData could change how a part with both keys is read. object_only()
        // turns off the array form; without it ["x"] would fit the one-field text record.
        const auto part = untagged<Part>(
            "data did not match any variant of untagged enum GeminiPart",
            Record<TextPart>("struct variant GeminiPart::Text").required("text", &TextPart::text).object_only(),
            Record<InlinePart>("struct variant GeminiPart::InlineData")
                .required("inlineData", &InlinePart::inline_data)  // Blob::json_reader() by default
                .object_only());
        const auto content = Record<Content>("struct GeminiContent")
                                 .required("role", &Content::role)
                                 .required("parts", &Content::parts, list(part));
        // finishReason may be missing from an object, but in array form its place must be filled,
        // with null if there is nothing to say.
        const auto candidate = Record<Candidate>("struct GeminiCandidate")
                                   .required("content", &Candidate::content, content)
                                   .optional("finishReason", &Candidate::finish_reason);
        const auto usage = Record<Usage>("struct GeminiUsageMetadata")
                               .required("promptTokenCount", &Usage::prompt)
                               .required("candidatesTokenCount", &Usage::candidates)
                               .required("totalTokenCount", &Usage::total);
        return as_reader(Record<Response>("struct GeminiResponse")
                             .optional("candidates", &Response::candidates, list(candidate))
                             .optional("usageMetadata", &Response::usage, usage));
    }();
    return reader;
}

// The argument is pasted in as the whole parts value, so it has to bring its own brackets. All
// else in the reply is valid, which leaves a failure to the parts.
std::string reply_with_parts(const std::string& parts) {
    return R"({"candidates": [{"content": {"role": "model", "parts": )" + parts + R"(}, "finishReason": "STOP"}]})";
}

TEST(WireRecords, UntaggedPartsTryEachVariantInOrder) {
    // The third part has both keys, and the text variant takes it: inlineData is an unknown key
    // there, so its 5 is never checked against the blob record.
    const auto r = read_text(
        reply_with_parts(R"([{"text": "x", "thought": true}, {"inlineData": {"mimeType": "image/png", "data": "AA=="}},
                             {"text": "both", "inlineData": 5}])"),
        response_reader());
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The first arrow goes through the read result, the second through the optional list. The
    // reference is valid only while r lives.
    const auto& parts = r->candidates->at(0).content.parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::get<TextPart>(parts[0]).text, "x");
    EXPECT_EQ(std::get<InlinePart>(parts[1]).inline_data.mime_type, "image/png");
    EXPECT_EQ(std::get<TextPart>(parts[2]).text, "both");
    EXPECT_EQ(r->candidates->at(0).finish_reason, "STOP");

    // Five different causes: an unknown key only, text of the wrong type, an array, a repeated
    // text key, and a blob without data. The message is the same for each, since the reasons of
    // the single variants are not passed on.
    for (const char* parts_text : {R"([{"functionCall": {"name": "f"}}])", R"([{"text": 5}])", R"([["x"]])",
                                   R"([{"text": "a", "text": "b"}])", R"([{"inlineData": {"mimeType": "a"}}])"}) {
        const auto failed = read_text(reply_with_parts(parts_text), response_reader());
        ASSERT_FALSE(failed.ok()) << parts_text;
        EXPECT_EQ(failed.error().message, "data did not match any variant of untagged enum GeminiPart") << parts_text;
    }
    // Column 76 is the closing brace of the part: no variant can be ruled out until the whole part
    // has been read.
    EXPECT_EQ(error_of(read_text(reply_with_parts(R"([{"functionCall": {}}])"), response_reader())),
              "data did not match any variant of untagged enum GeminiPart at line 1 column 76");
}

TEST(WireRecords, RequiredOptionalAndCounts) {
    const auto empty = read_text(R"({"candidates": null, "usageMetadata": null, "modelVersion": "x"})", response_reader());
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->candidates.has_value());
    EXPECT_FALSE(empty->usage.has_value());

    const auto no_parts = read_text(reply_with_parts("[]"), response_reader());
    ASSERT_TRUE(no_parts.ok());
    EXPECT_TRUE(no_parts->candidates->at(0).content.parts.empty());

    // Arrays at three levels: the list of candidates, the candidate as [content, finishReason],
    // and the content as [role, parts]. The usage array fills prompt, candidates and total in
    // declared order, with the largest u32 as the last.
    const auto arrays = read_text(R"({"candidates": [[["model", [{"text": "t"}]], null]],
                                      "usageMetadata": [1, 2, 4294967295]})",
                                  response_reader());
    ASSERT_TRUE(arrays.ok()) << arrays.error().text();
    EXPECT_EQ(arrays->usage->total, 4294967295u);
    EXPECT_FALSE(arrays->candidates->at(0).finish_reason.has_value());

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // A repeated key is a fault even when both values are null, because the key is counted and not
    // whether it set something. The short arrays are reported at their own closing brackets,
    // column 37 for the content and column 31 for the candidate, and both messages give the full
    // number of declared fields, optional ones included.
    const Case cases[] = {
        {"candidate_without_content", R"({"candidates": [{"finishReason": "STOP"}]})", "missing field `content` at line 1 column 40"},
        {"usage_without_total", R"({"usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 2}})",
         "missing field `totalTokenCount` at line 1 column 68"},
        {"negative_count", R"({"usageMetadata": {"promptTokenCount": -1}})", "invalid value: integer `-1`, expected u32 at line 1 column 41"},
        {"fractional_count", R"({"usageMetadata": {"promptTokenCount": 1.5}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 42"},
        {"duplicate_key", R"({"usageMetadata": null, "usageMetadata": null})", "duplicate field `usageMetadata` at line 1 column 39"},
        {"content_array_short", R"({"candidates": [{"content": ["model"]}]})", "invalid length 1, expected struct GeminiContent with 2 elements at line 1 column 37"},
        {"optional_needs_its_element", R"({"candidates": [[["model", []]]]})", "invalid length 1, expected struct GeminiCandidate with 2 elements at line 1 column 31"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_text(c.text, response_reader())), c.error) << c.name;
}

// --- Internally tagged unions ---------------------------------------------------------------------

// g++ 12 at -O1 takes the destruction of a moved-from Action, a variant whose alternative holds a
// variant of its own, for a read of an uninitialised string (through these types' implicit
// destructors, which stand here); the variant's index says which member lives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct ByName {
    std::string name;
};
// Signed, so negative coordinates are read; the range ends at 2147483647, one below the value
// refused in the faults below.
struct ByCoordinates {
    std::int32_t x = 0, y = 0;
};
using Target = std::variant<ByName, ByCoordinates>;
struct Click {
    Target target;
};
struct Wait {
    std::uint32_t milliseconds = 0;
};
// Shares the Target variant with Click, so one target reader serves both actions and their targets
// are refused in the same words.
struct Type {
    Target target;
    std::string text;
    bool clear_first = false;
};
struct Launch {
    std::string app_name;
    std::optional<std::string> executable;
};
using Action = std::variant<Click, Wait, Type, Launch>;
#pragma GCC diagnostic pop

// Returned as the union itself and not wrapped by as_reader(), which read_text and read_value take
// just as well. It is built once, on the first call.
const TaggedUnion<Action>& action_reader() {
    static const TaggedUnion<Action> reader = [] {
        // The order of variant() calls also numbers the variants: by_name is 0 and by_coordinates
        // is 1. Swapping them would change which target a numeric tag selects.
        const auto target = as_reader(
            TaggedUnion<Target>("internally tagged enum ElementTarget")
                .variant("by_name", Record<ByName>("struct variant ElementTarget::ByName").required("name", &ByName::name))
                .variant("by_coordinates", Record<ByCoordinates>("struct variant ElementTarget::ByCoordinates")
                                               .required("x", &ByCoordinates::x)
                                               .required("y", &ByCoordinates::y)));
        // The tag names are listed in this order when an unknown one is refused. Each record
        // declares just the fields beside the tag, and type is the tag's key in every union here.
        return TaggedUnion<Action>("internally tagged enum AgentAction")
            .variant("click", Record<Click>("struct variant AgentAction::Click").required("target", &Click::target, target))
            .variant("wait", Record<Wait>("struct variant AgentAction::Wait").required("milliseconds", &Wait::milliseconds))
            .variant("type", Record<Type>("struct variant AgentAction::Type")
                                 .required("target", &Type::target, target)
                                 .required("text", &Type::text)
                                 .required("clear_first", &Type::clear_first))
            .variant("launch_app", Record<Launch>("struct variant AgentAction::LaunchApp")
                                       .required("app_name", &Launch::app_name)
                                       .optional("executable", &Launch::executable));
    }();
    return reader;
}

TEST(TaggedUnionReader, ReadsTheTagWhereverItStands) {
    // The tag comes first, then last, then as the first array element. In the second text app_name
    // is a number, which launch_app would refuse; the action turns out to be a click, for which it
    // is an unknown key and ignored.
    for (const char* text : {R"({"type": "click", "target": {"type": "by_name", "name": "Save"}})",
                             R"({"target": {"name": "Save", "type": "by_name"}, "confidence": 0.9, "app_name": 1, "type": "click"})",
                             R"(["click", ["by_name", "Save"]])"}) {
        const auto r = read_text(text, action_reader());
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
        EXPECT_EQ(std::get<ByName>(std::get<Click>(*r).target).name, "Save") << text;
    }
    // After the tag, the remaining elements fill the record's fields in declared order, so 250
    // becomes the milliseconds.
    const auto wait = read_text(R"(["wait", 250])", action_reader());
    ASSERT_TRUE(wait.ok());
    EXPECT_EQ(std::get<Wait>(*wait).milliseconds, 250u);
    const auto launch = read_value(json::parse(R"({"type": "launch_app", "app_name": "Notepad", "executable": null})"),
                                   action_reader());
    ASSERT_TRUE(launch.ok());
    EXPECT_FALSE(std::get<Launch>(*launch).executable.has_value());
    // Inside the buffered action, a nested target may name its variant by index.
    const auto by_index = read_text(R"({"type": "click", "target": {"type": 1, "x": -5, "y": 300}})", action_reader());
    ASSERT_TRUE(by_index.ok()) << by_index.error().text();
    EXPECT_EQ(std::get<ByCoordinates>(std::get<Click>(*by_index).target).x, -5);
}

TEST(TaggedUnionReader, Faults) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
        bool text_only = false;  // a plain value cannot hold a key twice
    };
    // Array lengths are counted without the tag: ["click"] has length 0 and ["wait", 1, 2] has
    // length 2. An empty array has no tag at all, so it is a missing type and not a wrong length.
    // A nested tag index must be below the number of variants, so 7 is refused with the range 0 <=
    // i < 2.
    const Case cases[] = {
        {"unknown_tag", R"({"type": "Click"})", "unknown variant `Click`, expected one of `click`, `wait`, `type`, `launch_app`"},
        {"tag_not_string", R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
        {"no_tag", "{}", "missing field `type`"},
        {"empty_array", "[]", "missing field `type`"},
        {"two_tags", R"({"type": "wait", "milliseconds": 1, "type": "wait"})", "duplicate field `type`", true},
        {"two_fields", R"({"type": "wait", "milliseconds": 1, "milliseconds": 2})", "duplicate field `milliseconds`", true},
        {"plain_string", R"("wait")", "invalid type: string \"wait\", expected internally tagged enum AgentAction"},
        {"missing_bool", R"({"type": "type", "target": {"type": "by_name", "name": "a"}, "text": "x"})", "missing field `clear_first`"},
        {"first_missing_in_order", R"({"type": "type", "clear_first": true})", "missing field `target`"},
        {"negative_wait", R"({"type": "wait", "milliseconds": -1})", "invalid value: integer `-1`, expected u32"},
        {"wait_as_string", R"({"type": "wait", "milliseconds": "500"})", "invalid type: string \"500\", expected u32"},
        {"launch_arguments_list", R"({"type": "launch_app", "app_name": ["a"]})", "invalid type: sequence, expected a string"},
        {"array_too_short", R"(["click"])", "invalid length 0, expected struct variant AgentAction::Click with 1 element"},
        {"array_too_long", R"(["wait", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        {"nested_tag_index_too_big", R"({"type": "click", "target": {"type": 7}})", "invalid value: integer `7`, expected variant index 0 <= i < 2"},
        {"nested_target_string", R"({"type": "click", "target": "Save"})", "invalid type: string \"Save\", expected internally tagged enum ElementTarget"},
        {"nested_x_out_of_range", R"({"type": "click", "target": {"type": "by_coordinates", "x": 2147483648, "y": 0}})",
         "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) {
        // json::parse keeps just one of two equal keys, so through a plain value the duplicate
        // cases would have no fault left to report.
        if (!c.text_only) {
            EXPECT_EQ(error_of(read_value(json::parse(c.text), action_reader())), c.error) << c.name;
        }
        // Every case also goes through text. Only the message is compared, leaving out the
        // position, so one expected string serves both routes.
        const auto from_text = read_text(c.text, action_reader());
        // A failed ASSERT leaves the whole test and not just this round of the loop, so error() is
        // never asked of a successful read and the later cases do not run.
        ASSERT_FALSE(from_text.ok()) << c.name;
        EXPECT_EQ(from_text.error().message, c.error) << c.name;
    }
}

TEST(TaggedUnionReader, PositionsFromText) {
    // The tag is checked where it stands; the variant's fields once the whole action was read.
    EXPECT_EQ(error_of(read_text(R"({"type": "Click", "x": 1})", action_reader())),
              "unknown variant `Click`, expected one of `click`, `wait`, `type`, `launch_app` at line 1 column 16");
    // The -1 ends at column 19, but the error is at column 20, the closing brace of the action.
    EXPECT_EQ(error_of(read_text("{\"type\": \"wait\",\n \"milliseconds\": -1}", action_reader())),
              "invalid value: integer `-1`, expected u32 at line 2 column 20");
}

}  // namespace
}  // namespace kelo::support::json_read
