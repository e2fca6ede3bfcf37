/*
 * Pins how reply bodies and write arguments turn into typed values by parsing each text, writing
 * the result back as compact JSON and comparing whole strings. Replies are read leniently, so a
 * member of the wrong type becomes null or is dropped and only a body that is not a JSON object
 * fails. The write argument is read strictly, so a wrong type or a wrong length is an error. The
 * small helpers fold success and failure into one string, which lets a table row hold either
 * outcome. The cursor test reads the parsed value directly, because its flag is checked beside the
 * page and not through the page's JSON.
 */
#include "kelo_connect/treatment_notes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"

namespace kelo::kelo_connect::treatment_notes {
namespace {

using nlohmann::json;

// An error comes back with "error: " in front of its display text, so it can't be mistaken for
// JSON, and a row that expects JSON shows the reason when parsing fails.
std::string notes_of(const std::string& body) {
    auto page = parse_treatment_notes_response(body);
    return page ? support::dump_compact(page->to_json()) : "error: " + page.error().display();
}

std::string write_result_of(const std::string& body) {
    auto result = parse_treatment_note_write_response(body);
    return result ? support::dump_compact(result->to_json()) : "error: " + result.error().display();
}

// The argument goes through json::parse first, which throws on malformed text, so each row must be
// valid JSON even when the request itself is to be refused. The error here is already plain text,
// which is why these rows carry no "validation error:" part.
std::string request_of(const std::string& argument) {
    auto request = read_write_request(json::parse(argument));
    return request ? support::dump_compact(request->to_json()) : "error: " + request.error();
}

// The five keys of a note with nothing known. A list item that is not an object, such as 1, reads
// as this, and so does a write reply whose item is null.
constexpr const char* kNullNote = R"({"id":null,"text":null,"date":null,"providerId":null,"serviceCode":null})";

TEST(TreatmentNotesReply, ReadsLeniently) {
    struct Case {
        const char* name;
        const char* body;
        // A std::string and not a const char*, since one row is joined at run time from kNullNote
        // and would otherwise point into a dead temporary.
        std::string expected;
    };
    // A limit survives only as a JSON integer within 32 bits: 20 and -1 are kept as they are,
    // while 20.0, "20" and 3000000000 (above 2147483647) become null without failing the page.
    // Texts keep their blanks, an empty text stays "" and is not turned into null, and unknown
    // keys such as x are dropped.
    const Case cases[] = {
        {"empty_object", R"({})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"non_object_items_still_count", R"({"items": [1, {"id": "7", "text": ""}]})",
         std::string(R"({"items":[)") + kNullNote +
             R"(,{"id":"7","text":"","date":null,"providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"numbers_are_not_texts", R"({"items": [{"id": 42, "date": "  1 May ", "serviceCode": null, "x": "y"}]})",
         R"({"items":[{"id":null,"text":null,"date":"  1 May ","providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"limit_integer", R"({"limit": 20, "nextCursor": 40})", R"({"items":[],"limit":20,"nextCursor":40,"warnings":[]})"},
        {"limit_negative", R"({"limit": -1})", R"({"items":[],"limit":-1,"nextCursor":null,"warnings":[]})"},
        {"limit_text", R"({"limit": "20"})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"limit_whole_float", R"({"limit": 20.0})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"limit_fraction", R"({"limit": 20.5})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"limit_beyond_32_bits", R"({"limit": 3000000000})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"warnings_texts_only", R"({"warnings": ["a", 2, null, "b"]})",
         R"({"items":[],"limit":null,"nextCursor":null,"warnings":["a","b"]})"},
        {"warnings_text", R"({"warnings": "a"})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"items_object", R"({"items": {"id": "1"}})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"array_reply", R"([])", "error: validation error: PMS treatment notes response must be an object"},
        {"null_reply", R"(null)", "error: validation error: PMS treatment notes response must be an object"},
    };
    for (const Case& c : cases) EXPECT_EQ(notes_of(c.body), c.expected) << c.name;

    // Only the start of the message is compared, because what follows the colon is left open and
    // may change without breaking the test.
    const std::string malformed = notes_of("{\"items\": [}");
    EXPECT_EQ(malformed.rfind("error: validation error: invalid PMS treatment notes JSON: ", 0), 0u) << malformed;
}

// The page keeps a next cursor only as a 32-bit integer; any value but null still says that the
// notes may go on past the page. The later of two members counts.
TEST(TreatmentNotesReply, AnyNextCursorButNullSaysThereMayBeMore) {
    struct Case {
        const char* body;
        bool more;
        const char* kept;  // the page's nextCursor
    };
    // The flag and the kept value part ways for values that can't be stored: 1734451200000 is too
    // large for 32 bits, so the page shows null while the flag still says more. A caller looking
    // at the page alone would take that for the last page. For doubled keys, "a" then null gives
    // false, and null then {} gives true.
    const Case cases[] = {
        {R"({})", false, "null"},
        {R"({"nextCursor": null})", false, "null"},
        {R"({"nextCursor": 40})", true, "40"},
        {R"({"nextCursor": "eyJvZmZzZXQiOjIwfQ"})", true, "null"},
        {R"({"nextCursor": 1734451200000})", true, "null"},
        {R"({"nextCursor": 2.5})", true, "null"},
        {R"({"nextCursor": false})", true, "null"},
        {R"({"nextCursor": {"offset": 20}})", true, "null"},
        {R"({"nextCursor": ["a"]})", true, "null"},
        {R"({"nextCursor": "a", "nextCursor": null})", false, "null"},
        {R"({"nextCursor": null, "nextCursor": {}})", true, "null"},
    };
    for (const Case& c : cases) {
        auto read = parse_treatment_notes_response_with(c.body, {});
        // Stops the test here on failure, since the next lines dereference the result.
        ASSERT_TRUE(read) << c.body;
        EXPECT_EQ(read->next_cursor_given, c.more) << c.body;
        EXPECT_EQ(read->page.to_json()["nextCursor"].dump(), c.kept) << c.body;
    }
}

TEST(TreatmentNoteWriteReply, PresentItemIsReadWhateverItsType) {
    struct Case {
        const char* name;
        const char* body;
        std::string expected;
    };
    // An absent item and a null item differ: {} gives "item":null, but {"item": null} gives a note
    // object whose five members are null. The 1 in changedFields is skipped and "text" stays, as
    // with warnings in a page.
    const Case cases[] = {
        {"empty_object", R"({})", R"({"item":null,"changedFields":[],"warnings":[]})"},
        {"null_item", R"({"item": null})", std::string(R"({"item":)") + kNullNote + R"(,"changedFields":[],"warnings":[]})"},
        {"full", R"({"item": {"id": "n1", "text": "Scale", "providerId": "DR1"}, "changedFields": ["text", 1], "warnings": ["w"]})",
         R"({"item":{"id":"n1","text":"Scale","date":null,"providerId":"DR1","serviceCode":null},"changedFields":["text"],"warnings":["w"]})"},
        {"array_reply", R"([{"item": {}}])", "error: validation error: PMS treatment note write response must be an object"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_result_of(c.body), c.expected) << c.name;

    // An empty body is malformed JSON, not a reply of the wrong shape, so it gets the "invalid …
    // JSON" text and not "must be an object".
    const std::string malformed = write_result_of("");
    EXPECT_EQ(malformed.rfind("error: validation error: invalid PMS treatment note write JSON: ", 0), 0u) << malformed;
}

// The output lists the seven keys in one fixed order whatever order they came in, with null for
// those not given. The all_members row sends them in reverse to show it.
TEST(WriteRequestArgument, ReadsStrictlyAndWritesAllSevenKeys) {
    struct Case {
        const char* name;
        const char* argument;
        const char* expected;
    };
    // The array form goes by position in that same order, so "C" in third place is chartItemId and
    // "d" in sixth is date. It needs exactly seven elements: two or eight are refused, each with
    // its own text. Unlike in the replies, a wrong type is an error, so "true" is not taken for a
    // boolean nor 5 for a note. Null is fine for an optional member, but not for the request as a
    // whole.
    const Case cases[] = {
        {"note_and_replace",
         R"({"note": "Scale and polish", "replace": true})",
         R"({"note":"Scale and polish","replace":true,"chartItemId":null,"providerId":null,"serviceCode":null,"date":null,"allowAllTreatmentNoteServices":null})"},
        {"empty_note_kept_and_extra_key_dropped",
         R"({"note": "", "secret": "x", "date": null})",
         R"({"note":"","replace":null,"chartItemId":null,"providerId":null,"serviceCode":null,"date":null,"allowAllTreatmentNoteServices":null})"},
        {"all_members",
         R"({"allowAllTreatmentNoteServices": false, "date": "2026-05-01", "serviceCode": "S", "providerId": "P", "chartItemId": "C", "replace": false, "note": " n "})",
         R"({"note":" n ","replace":false,"chartItemId":"C","providerId":"P","serviceCode":"S","date":"2026-05-01","allowAllTreatmentNoteServices":false})"},
        {"array_form",
         R"(["n", null, "C", null, null, "d", true])",
         R"({"note":"n","replace":null,"chartItemId":"C","providerId":null,"serviceCode":null,"date":"d","allowAllTreatmentNoteServices":true})"},
        {"replace_as_text", R"({"note": "n", "replace": "true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {"note_as_number", R"({"note": 5})", "error: invalid type: integer `5`, expected a string"},
        {"short_array", R"(["n", true])",
         "error: invalid length 2, expected struct WritePmsTreatmentNoteRequest with 7 elements"},
        {"long_array", R"(["n", true, null, null, null, null, null, null])",
         "error: invalid length 8, expected fewer elements in array"},
        {"text", R"("note")", "error: invalid type: string \"note\", expected struct WritePmsTreatmentNoteRequest"},
        {"null", R"(null)", "error: invalid type: null, expected struct WritePmsTreatmentNoteRequest"},
    };
    // The rows are independent and a failed EXPECT does not stop the loop, so one run reports
    // every row that differs, by name.
    for (const Case& c : cases) EXPECT_EQ(request_of(c.argument), c.expected) << c.name;
}

}  // namespace
}  // namespace kelo::kelo_connect::treatment_notes
