// The comparison of a stored note's text with the text sent, at its edges: which character
// references are decoded, where a cut may fall, and which dates differ.
#include <gtest/gtest.h>

#include <string>

#include "kelo_connect/stored_note.hpp"

namespace kelo::kelo_connect::stored_note {
namespace {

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
        {"a\n b", "a\nb", Text::other},            // so is white space at a line's start
        {"a\xC2\xA0\nb", "a\nb", Text::same},      // no-break space at a line's end
        {"Scale", "", Text::cut_or_escaped},
        {"Scale", "Scale and polish", Text::other},  // longer is not cut
        {"Caf\xC3\xA9", "Cafe", Text::other},      // cut inside a composed character
        {"a & b", "a &amp; b", Text::cut_or_escaped},
        {"a &amp; b", "a &amp; b", Text::same},
        {"a &amp; b", "a &amp;amp; b", Text::cut_or_escaped},
        {"<\xC3\xA9>", "&lt;&#233;&#XE9;&gt;", Text::other},
        {"<\xC3\xA9\xC3\xA9>", "&lt;&#233;&#XE9;&gt;", Text::cut_or_escaped},
        {"x'\"", "x&apos;&quot;", Text::cut_or_escaped},
        {"a b c", "a &amp; b", Text::other},
        {"a\xC2\xA0" "b", "a&nbsp;b", Text::other},  // the names of HTML's table are not read
        {"a & b", "a &amp b", Text::other},           // nor a reference without its ";"
        {"a\xEF\xBF\xBD", "a&#xD800;", Text::other},  // nor one of no character
        {"a", "a&#0;", Text::other},
        {"Scale & polish <LL6>", "Scale &amp; polish &lt;LL", Text::cut_or_escaped},
    };
    for (const Case& c : cases) {
        treatment_notes::WritePmsTreatmentNoteRequest sent;
        sent.note = c.sent;
        treatment_notes::TreatmentNote stored;
        stored.text = c.stored;
        EXPECT_EQ(compare(sent, stored).text, c.expected) << c.sent << " | " << c.stored;
    }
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
        EXPECT_EQ(compare(sent, stored).other_date, c.differ) << c.sent << " | " << c.stored;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::stored_note
