// The comparison of a stored note's text with the text sent, at its edges: which character
// references are decoded, where a cut may fall, and which dates differ.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelo_connect/note_write.hpp"
#include "kelo_connect/stored_note.hpp"
#include "support/utf.hpp"

namespace kelo::kelo_connect::stored_note {
namespace {

namespace support = kelo::support;

TEST(StoredNote, TheTextAsThePracticeSystemKeepsIt) {
    struct Case {
        const char* sent;
        const char* stored;
        Text expected;
    };
    const Case cases[] = {
        {"a\nb", "a\r\nb\r\n\r\n", Text::same},
        {"a\n\nb", "a\r\rb", Text::same},
        {"a\nb", "a\n\nb", Text::other},           // a blank line inside is text
        {"a\n b", "a\nb", Text::same},             // white space at a line's start is none
        {"a\xC2\xA0\nb", "a\nb", Text::same},      // no-break space at a line's end
        {"Scale", "", Text::other},                // a start too short to be told from chance
        {"Scale", "Scale and polish", Text::other},  // longer is not cut
        {"Caf\xC3\xA9", "Cafe", Text::other},      // cut inside a composed character
        {"a & b", "a &amp; b", Text::cut_or_escaped},
        {"a &amp; b", "a &amp; b", Text::same},
        {"a &amp; b", "a &amp;amp; b", Text::cut_or_escaped},
        {"<\xC3\xA9>", "&lt;&#233;&#XE9;&gt;", Text::other},
        {"<\xC3\xA9\xC3\xA9>", "&lt;&#233;&#XE9;&gt;", Text::cut_or_escaped},
        {"x'\"", "x&apos;&quot;", Text::cut_or_escaped},
        {"a b c", "a &amp; b", Text::other},
        {"a\xC2\xA0" "b", "a&nbsp;b", Text::same},
        {"a\xC3\xA9", "a&eacute;", Text::other},  // the other names of HTML's table are not read
        {"a & b", "a &amp b", Text::other},           // nor a reference without its ";"
        {"a\xEF\xBF\xBD", "a&#xD800;", Text::other},  // nor one of no character
        {"a", "a&#0;", Text::other},
        {"Scale & polish <LL6>", "Scale &amp; polish &lt;LL", Text::other},  // escaped, but a short start
    };
    for (const Case& c : cases) {
        treatment_notes::WritePmsTreatmentNoteRequest sent;
        sent.note = c.sent;
        treatment_notes::TreatmentNote stored;
        stored.text = c.stored;
        EXPECT_EQ(compare(sent, stored, {}).text, c.expected) << c.sent << " | " << c.stored;
    }
}

// The forms a practice system writes a note in, each the same text as the one sent; and what
// stays other text.
TEST(StoredNote, TheFormsAPracticeSystemWrites) {
    struct Case {
        const char* name;
        const char* sent;
        const char* stored;
        Text expected;
    };
    const Case cases[] = {
        {"tab_as_spaces", "Scale\tand polish", "Scale    and polish", Text::same},
        {"leading_blanks_trimmed", "Plan:\n  - scale\n\t- polish", "Plan:\n- scale\n- polish", Text::same},
        {"runs_of_spaces", "Scale  and   polish", "Scale and polish", Text::same},
        {"line_separator", "Scale\nPolish", "Scale\xE2\x80\xA8Polish", Text::same},
        {"paragraph_separator", "Scale\r\nPolish", "Scale\xE2\x80\xA9Polish", Text::same},
        {"br", "Scale\nPolish\nReview", "Scale<br>Polish<br/>Review<br />", Text::same},
        {"paragraphs", "Scale\nPolish", "<p>Scale</p><p>Polish</p>", Text::same},
        {"nbsp_named", "12\xC2\xA0mm", "12&nbsp;mm", Text::same},
        {"nbsp_numeric", "12 mm", "12&#160;mm", Text::same},
        {"spaces_as_nbsp", "Scale and polish", "Scale\xC2\xA0" "and\xC2\xA0polish", Text::same},
        {"bom", "Scale", "\xEF\xBB\xBFScale", Text::same},
        {"smart_quotes", "it's \"ok\"", "it\xE2\x80\x99s \xE2\x80\x9Cok\xE2\x80\x9D", Text::other},
        {"upper_case", "Scale", "SCALE", Text::other},
        {"dropped_character", "Scale, polish", "Scale polish", Text::other},
        {"blank_inside_a_word", "Scale", "Sc ale", Text::other},
        {"br_upper_case_is_text", "a\nb", "a<BR>b", Text::other},
        {"p_inside_is_text", "a b", "a<p>b", Text::other},
        {"escaped_and_in_paragraphs", "a & b\nc", "<p>a &amp; b</p><p>c</p>", Text::cut_or_escaped},
    };
    for (const Case& c : cases) {
        treatment_notes::WritePmsTreatmentNoteRequest sent;
        sent.note = c.sent;
        treatment_notes::TreatmentNote stored;
        stored.text = c.stored;
        EXPECT_EQ(compare(sent, stored, {}).text, c.expected) << c.name;
    }
}

// A start of the text sent is its cut only from kLeastCutLength code points on; blank, empty and
// missing texts prove nothing. The counts of a start are those compared.
TEST(StoredNote, AStartIsACutOnlyWhenLong) {
    std::string sent;
    for (int i = 0; sent.size() < 150; ++i) sent += "Zahn " + std::to_string(i) + " gereinigt. ";
    const std::string at_least = sent.substr(0, note_write::kLeastCutLength);
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Text expected;
    };
    const Case cases[] = {
        {"one_short", sent.substr(0, note_write::kLeastCutLength - 1), Text::other},
        {"at_least", at_least, Text::cut_or_escaped},
        {"at_least_escaped", "&#90;" + at_least.substr(1), Text::cut_or_escaped},
        {"one_letter", "Z", Text::other},
        {"empty", "", Text::other},
        {"blank", " \n ", Text::other},
        {"none", std::nullopt, Text::none},
    };
    for (const Case& c : cases) {
        treatment_notes::WritePmsTreatmentNoteRequest request;
        request.note = sent;
        treatment_notes::TreatmentNote stored;
        stored.text = c.stored;
        const Comparison found = compare(request, stored, {});
        EXPECT_EQ(found.text, c.expected) << c.name;
        EXPECT_EQ(found.holds_what_was_sent(), c.expected == Text::cut_or_escaped) << c.name;
    }

    // CRLF and NFD in the stored start: counted as compared.
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.note = "Caf\xC3\xA9\n" + sent;
    treatment_notes::TreatmentNote stored;
    stored.text = "Cafe\xCC\x81\r\n" + sent.substr(0, 110);
    const Comparison found = compare(request, stored, {});
    EXPECT_EQ(found.text, Text::cut_or_escaped);
    EXPECT_EQ(warnings(found), std::vector<std::string>{std::string(note_write::kStoredWithOtherText) + " (115 of " +
                                                        std::to_string(support::code_point_count(sent) + 4) + " characters)"});
}

// A text cut at a count of UTF-16 units inside a surrogate pair: its lone half reads as U+FFFD.
TEST(StoredNote, ACutInsideASurrogatePair) {
    const std::string start(120, 'x');
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.note = start + "\xF0\x9F\xA4\x94 ok";
    treatment_notes::TreatmentNote stored;
    stored.text = start + "\xEF\xBF\xBD";
    EXPECT_EQ(compare(request, stored, {}).text, Text::cut_or_escaped);
    request.note = start + "\xC3\xA9 ok";  // no pair there
    EXPECT_EQ(compare(request, stored, {}).text, Text::other);
}

TEST(StoredNote, KeysAndServiceCodes) {
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.provider_id = "1042";
    request.chart_item_id = "7";
    request.service_code = "D1110";
    treatment_notes::TreatmentNote stored;
    stored.service_code = " d1110\t";
    const Comparison same = compare(request, stored, {.provider_id = "1042", .chart_item_id = "7"});
    EXPECT_TRUE(same.holds_what_was_sent());
    const Comparison other = compare(request, stored, {.provider_id = "1043", .chart_item_id = "8"});
    EXPECT_TRUE(other.other_provider);
    EXPECT_TRUE(other.other_chart_item);
    stored.service_code = "D 1110";
    EXPECT_TRUE(compare(request, stored, {}).other_service_code);
}

TEST(StoredNote, DatesDifferOnlyAsCalendarDates) {
    struct Case {
        const char* sent;
        const char* stored;
        bool differ;
    };
    const Case cases[] = {
        {"2026-03-04", "2026-03-04T09:00:00Z", false},
        {"2026-03-04", "2026-03-04 00:00", false},
        {"2026-03-04", "04/03/2026", false},
        {"2026-03-04", "2026-03-05T00:00:00", true},
        {"2026-03-04", "2026-03-041", false},  // not a calendar date
        {"2026-3-4", "2026-03-05", false},
    };
    for (const Case& c : cases) {
        treatment_notes::WritePmsTreatmentNoteRequest sent;
        sent.date = c.sent;
        treatment_notes::TreatmentNote stored;
        stored.date = c.stored;
        EXPECT_EQ(compare(sent, stored, {}).other_date, c.differ) << c.sent << " | " << c.stored;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::stored_note
