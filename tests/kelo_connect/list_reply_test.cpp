// The three list replies read one element at a time: their bounds, and the same pages, values
// and error texts as a whole parsed document gives.
#include "kelo_connect/list_reply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "kelo_connect/appointments.hpp"
#include "kelo_connect/patients.hpp"
#include "kelo_connect/treatment_notes.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"

namespace kelo::kelo_connect::list_reply {
namespace {

// One entry for each reply parser. Results are reduced to text, so the same body can be run
// through all three and compared, although their page types differ.
struct List {
    const char* name;
    std::function<std::string(const std::string&)> read;  // the page written, or "error: " and its display
    std::string bound_name;                              // what the bound texts call the reply
};

template <class Parse>
std::function<std::string(const std::string&)> reader(Parse parse) {
    // A written page is a JSON object and begins with "{", so the "error: " prefix is enough to
    // tell a refusal from a page.
    return [parse](const std::string& body) {
        auto page = parse(body);
        return page ? support::dump_compact(page->to_json()) : "error: " + page.error().display();
    };
}

// The order matters: tests below pick the search list as kLists[0], the patient list as kLists[1]
// and the notes list as kLists[2].
const List kLists[] = {
    {"search", reader(&appointments::parse_appointment_page), "appointments response"},
    {"patient_appointments", reader(&patients::parse_patient_appointment_page), "patient appointments response"},
    {"treatment_notes", reader(&treatment_notes::parse_treatment_notes_response), "PMS treatment notes response"},
};

// {"items":[<item>,<item>,...]} with `count` items.
std::string items_body(std::size_t count, const std::string& item, const std::string& after = "") {
    // A count of 2 and the item {} give {"items":[{},{}]}. The text in `after` lands between the
    // closing bracket and the brace, so it must start with its own comma. The opening is ten
    // characters long, bracket included; callers cut it off with substr(10) to get the bare
    // elements and the closing "]}".
    std::string body = R"({"items":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += item;
    }
    return body + "]" + after + "}";
}

std::string warnings_body(std::size_t count) {
    std::string body = R"({"warnings":[)";
    for (std::size_t i = 0; i < count; ++i) body += i > 0 ? ",\"w\"" : "\"w\"";
    return body + "]}";
}

// Searching backwards from position 0 can match only at the start, so the rest of a very long body
// is not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ListReplyBounds, EachListHoldsUpToItsBoundsAndIsRefusedPastThem) {
    // A hundred values an item at the item bound: the item, its array and 98 numbers.
    std::string hundred_values = "[0";
    // The string already holds one number and the loop adds 97, which makes 98. With the array and
    // the item object around them that is 100 values.
    for (int i = 1; i < 98; ++i) hundred_values += ",0";
    hundred_values += "]";
    const std::string item_of_100 = fmt::format(R"({{"service":{}}})", hundred_values);
    // The cases below need 2000 items of 100 values to land exactly on the bound of 200000. If
    // either constant changes, this stops the test before they mislead.
    ASSERT_EQ(kMaxListValues, kMaxListItems * 100);

    for (const List& list : kLists) {
        SCOPED_TRACE(list.name);
        const std::string at_bound = list.read(items_body(kMaxListItems, "{}"));
        EXPECT_FALSE(starts_with(at_bound, "error: ")) << at_bound.substr(0, 200);
        EXPECT_EQ(list.read(items_body(kMaxListItems + 1, "{}")),
                  fmt::format("error: validation error: {} must hold at most 2000 items", list.bound_name));
        // Elements a list drops still count: they were sent.
        EXPECT_EQ(list.read(items_body(kMaxListItems + 1, "0")),
                  fmt::format("error: validation error: {} must hold at most 2000 items", list.bound_name));

        // Both bounds are met exactly here, 2000 items and 200000 values, and the reply is still
        // read: a bound is the largest amount allowed.
        EXPECT_FALSE(starts_with(list.read(items_body(kMaxListItems, item_of_100)), "error: "));
        // The first items member holds 1999 items and the later one a single item. The expected
        // page is the one that the later member gives alone.
        EXPECT_EQ(list.read(items_body(kMaxListItems - 1, item_of_100, R"(,"items":[{"service":[)" + hundred_values +
                                                                           "]}]")),
                  list.read(R"({"items":[{"service":[)" + hundred_values + "]}]}"))
            << "a later items member counts on its own";
        // A single item can pass the value bound by itself: its array holds 200000 numbers, and
        // the array and the item count as well. The item bound is far away, so the refusal names
        // values.
        EXPECT_EQ(list.read(R"({"items":[{"a":[)" + items_body(kMaxListValues, "0").substr(10) + "]}"),
                  fmt::format("error: validation error: {} must hold at most 200000 values in its items", list.bound_name));

        EXPECT_FALSE(starts_with(list.read(warnings_body(kMaxListWarnings)), "error: "));
        EXPECT_EQ(list.read(warnings_body(kMaxListWarnings + 1)),
                  fmt::format("error: validation error: {} must hold at most 2000 warnings", list.bound_name));

        // A body that is not JSON fails as such, also once it has passed a bound.
        const std::string broken = list.read(items_body(kMaxListItems + 1, "{}") + "x");
        EXPECT_TRUE(starts_with(broken, "error: validation error: invalid ")) << broken;
        EXPECT_NE(broken.find("trailing characters at line 1 column"), std::string::npos) << broken;
    }
}

TEST(ListReplyBounds, WhatIsNotReadCostsNothingAndCountsForNothing) {
    // A top-level member no page reads, a lone array body and the elements of an items member
    // that a later one replaces are skipped, not counted.
    const std::string many_values = items_body(kMaxListValues + 10, "0").substr(10);  // "[0,0,...]}"
    for (const List& list : kLists) {
        SCOPED_TRACE(list.name);
        // The cut removes the final brace, leaving the 200010 numbers and the bracket that closes
        // "other". They are more than the value bound allows, yet the reply is read, because
        // nothing in "other" is counted.
        const std::string skipped = list.read(R"({"other":[)" + many_values.substr(0, many_values.size() - 1) +
                                              R"(,"items":[{}]})");
        EXPECT_FALSE(starts_with(skipped, "error: ")) << skipped.substr(0, 200);
        // 2000 items and then one more would make 2001 if the counts ran on from one items member
        // to the next. The page must equal the one the later member gives alone.
        EXPECT_EQ(list.read(items_body(kMaxListItems, "{}", R"(,"items":[{}])")), list.read(R"({"items":[{}]})"));
    }
    // A body that is valid JSON but not an object gives an empty page, not an error, however many
    // values it holds.
    EXPECT_EQ(kLists[0].read("[" + many_values.substr(0, many_values.size() - 1)), R"({"items":[]})");
}

// What the stream reads equals what the parsed document gave, member by member.
TEST(ListReplyDocument, RepeatedMembersAndNestingReadAsAParsedDocument) {
    // The same body is read as a search page and as a notes page. The notes page writes its absent
    // members as null or as an empty array, while the search page leaves them out.
    struct Case {
        const char* name;
        const char* body;
        const char* search;
        const char* notes;
    };
    // A later member replaces an earlier one even if its value is unusable: limit 5 followed by an
    // object gives null, not 5. Warnings keep only their strings, so of "b", ["c"] and {"d":"e"}
    // just "b" stays. A passed-through time comes out with its keys sorted at each level, and its
    // hours value of 9 also turns the date into 2026-05-01T09:00:00.
    const Case cases[] = {
        {"later_items_win", R"({"items":[{"status":1}],"items":[{"status":2}]})", R"({"items":[{"status":2}]})",
         R"({"items":[{"id":null,"text":null,"date":null,"providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"later_items_not_an_array", R"({"items":[{"status":1}],"items":7})", R"({"items":[]})",
         R"({"items":[],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"later_limit_wins", R"({"limit":5,"limit":{"a":1},"nextCursor":1,"nextCursor":2})", R"({"items":[],"nextCursor":2})",
         R"({"items":[],"limit":null,"nextCursor":2,"warnings":[]})"},
        {"later_warnings_win", R"({"warnings":["a"],"warnings":["b",["c"],{"d":"e"}],"warnings2":["x"]})",
         R"({"items":[],"warnings":["b"]})", R"({"items":[],"limit":null,"nextCursor":null,"warnings":["b"]})"},
        {"repeated_key_in_an_item", R"({"items":[{"id":"1","status":1,"status":3,"patient":{"code":"a","code":"b"}}]})",
         R"({"items":[{"id":{"persisted":"1"},"status":3,"patient":{"code":"b"}}]})",
         R"({"items":[{"id":"1","text":null,"date":null,"providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"time_passed_through_nested",
         R"({"items":[{"date":"2026-05-01","time":{"b":[1,{"z":null,"a":2.5}],"a":"x","hours":9}}]})",
         R"({"items":[{"date":"2026-05-01T09:00:00","time":{"a":"x","b":[1,{"a":2.5,"z":null}],"hours":9}}]})",
         R"({"items":[{"id":null,"text":null,"date":"2026-05-01","providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
        {"items_inside_an_item_are_members",
         R"({"items":[{"items":[{"status":1}],"status":2}],"x":{"items":[{"status":4}]}})", R"({"items":[{"status":2}]})",
         R"({"items":[{"id":null,"text":null,"date":null,"providerId":null,"serviceCode":null}],"limit":null,"nextCursor":null,"warnings":[]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kLists[0].read(c.body), c.search) << c.name;
        EXPECT_EQ(kLists[2].read(c.body), c.notes) << c.name;
    }
}

TEST(ListReplyDocument, BodiesThatAreNotJsonAreWordedAsTheStrictReaderWordsThem) {
    std::string deep = R"({"items":[)";
    // These 130 brackets are not closed. With the outer object and the items array they would
    // reach level 132, past the 127 levels that can be read.
    for (int i = 0; i < 130; ++i) deep += '[';
    // The NUL is appended as a single character, since inside the literal it would cut the string
    // short. The last body is balanced but has 126 + 2 = 128 levels, one too many, and a trailing
    // "x" as well, so the list readers must also agree with the strict reader on which error comes
    // first.
    const std::string bodies[] = {
        "",
        "   ",
        "{\"items\": [}",
        "{\"items\": [{}, {},\n  {\"a\" 1}]}",
        "{\"items\": []} x",
        "\xEF\xBB\xBF{}",
        std::string(R"({"items": ["a)") + '\0' + R"("]})",
        deep,
        std::string(R"({"items":[)") + std::string(126, '[') + std::string(126, ']') + "]}x",
    };
    for (const std::string& body : bodies) {
        // The expected wording is taken from the strict reader at run time, not written out here.
        // The assertion after it makes sure that each body really is refused, since otherwise
        // there would be no error text to compare.
        auto strict = support::json_read::parse(body);
        ASSERT_FALSE(strict.ok()) << body;
        const std::string expected = strict.error().text();
        EXPECT_EQ(kLists[0].read(body), "error: validation error: invalid response JSON: " + expected) << body;
        EXPECT_EQ(kLists[1].read(body), "error: validation error: invalid patient appointments JSON: " + expected) << body;
        EXPECT_EQ(kLists[2].read(body), "error: validation error: invalid PMS treatment notes JSON: " + expected) << body;
    }
    // 127 levels in all still read.
    const std::string deepest = std::string(R"({"items":[)") + std::string(125, '[') + std::string(125, ']') + "]}";
    // 125 brackets and the two outer levels make 127, the deepest that is read. The item is an
    // array and not an object, so it is dropped and the page is empty.
    EXPECT_EQ(kLists[0].read(deepest), R"({"items":[]})");
}

// An item the reply sent empty holds nothing: every member of its record is absent.
TEST(ListReplyRecords, AnEmptyItemStoresNothing) {
    // The item must stay in the page, so its size is checked first, which also makes items[0]
    // valid to read. Comparing with a default-made record covers every member that its equality
    // compares, without naming them here.
    auto search = appointments::parse_appointment_page(R"({"items":[{}]})");
    ASSERT_TRUE(search.ok());
    ASSERT_EQ(search->items.size(), 1u);
    EXPECT_EQ(search->items[0], appointments::Appointment{});
    auto patient = patients::parse_patient_appointment_page(R"({"items":[{}]})");
    ASSERT_TRUE(patient.ok());
    ASSERT_EQ(patient->items.size(), 1u);
    EXPECT_EQ(patient->items[0], patients::PatientAppointment{});
    auto notes = treatment_notes::parse_treatment_notes_response(R"({"items":[{}]})");
    ASSERT_TRUE(notes.ok());
    ASSERT_EQ(notes->items.size(), 1u);
    EXPECT_EQ(notes->items[0], treatment_notes::TreatmentNote{});
}

}  // namespace
}  // namespace kelo::kelo_connect::list_reply
