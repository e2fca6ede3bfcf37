/*
 * Runs the text helpers over tables of inputs and the exact bytes expected back. No state passes
 * between the tests, so their order does not matter. A failed EXPECT_ lets the loop go on, and the
 * streamed name or input tells which row it was. Non-ASCII input is spelled as UTF-8 bytes, so a
 * row can also hold malformed text.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelo::support {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) {
    struct Case {
        const char* name;
        std::string in;
        std::string both;
        std::string start;
        std::string end;
    };
    // Expected texts stand in the order both ends, start, end; the space inside "a b" stays in all
    // three. U+00A0 goes as a whole, both bytes C2 A0, while FF, which is no UTF-8, stops the
    // trimming as a letter would.
    const Case cases[] = {
        {"ascii", " \t\n a b \r\n", "a b", "a b \r\n", " \t\n a b"},
        {"nbsp_and_ideographic", "\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},
        {"next_line_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xC2\x85x"},
        {"vertical_tab_and_form_feed", "\v\fx\v", "x", "x\v", "\v\fx"},
        {"zero_width_space_is_not_white_space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"only_white_space", " \n\xC2\xA0", "", "", ""},
        {"empty", "", "", "", ""},
        {"invalid_byte_is_kept", " \xFF ", "\xFF", "\xFF ", " \xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.both) << c.name;
        EXPECT_EQ(trim_start(c.in), c.start) << c.name;
        EXPECT_EQ(trim_end(c.in), c.end) << c.name;
    }
}

TEST(IsUnicodeWhitespace, FollowsTheWhiteSpaceProperty) {
    for (char32_t cp : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2029',
                        U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_unicode_whitespace(cp)) << static_cast<unsigned>(cp);
    }
    // U+200B, U+FEFF and U+180E show nothing on screen either, but lack the White_Space property
    // and must not count.
    for (char32_t cp : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) {
        EXPECT_FALSE(is_unicode_whitespace(cp)) << static_cast<unsigned>(cp);
    }
}

TEST(ToLowerFull, AppliesFullLanguageIndependentMappings) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The byte length may change: U+0130 grows from two bytes to three (i and U+0307), U+1E9E
    // shrinks from three to two. Sigma depends on its neighbours: after a letter and with none
    // following it becomes CF 82, otherwise CF 83, also when it stands alone.
    const Case cases[] = {
        {"ascii", "Save AS", "save as"},
        {"dotted_capital_i_expands", "\xC4\xB0", "i\xCC\x87"},
        {"accented", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {"final_sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"sigma_inside_word", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
        {"sigma_alone", "\xCE\xA3", "\xCF\x83"},
        {"sigma_before_space", "\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},
        {"cyrillic", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
        {"sharp_s_capital", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"invalid_byte_becomes_replacement", "A\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.name;
}

TEST(DebugQuote, EscapesLikeADebugger) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The row with a NUL passes its length, 7, because a string built from the pointer alone would
    // end before the NUL. Code points are escaped in lower-case hex without leading zeros, so
    // U+00A0 gives a0 in the braces.
    const Case cases[] = {
        {"plain", "Save", R"("Save")"},
        {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"line_breaks_tab_nul", std::string("a\nb\r\tc\0", 7), R"("a\nb\r\tc\0")"},
        {"other_control", "\x01\x7F", R"("\u{1}\u{7f}")"},
        {"single_quote_kept", "it's", R"("it's")"},
        {"unicode_kept", "\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
        {"zero_width_space", "\xE2\x80\x8B", R"("\u{200b}")"},
        {"nbsp", "\xC2\xA0", R"("\u{a0}")"},
        {"combining_mark", "e\xCC\x81", R"("e\u{301}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.name;
}

TEST(DebugQuoteCut, QuotesAShortValueWholeAndCutsALongOneBeforeACharacter) {
    const std::string limit(kMaxQuotedValueBytes, 'a');
    const std::string e_acute = "\xC3\xA9";
    std::string newlines_escaped;
    for (std::size_t i = 0; i < kMaxQuotedValueBytes; ++i) newlines_escaped += "\\n";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The limit is 256 bytes, one less than the 257 of limit + "b". After 255 letters a two-byte
    // character would end at 257, so the cut falls back to 255; after 254 it ends at 256 and
    // stays. The mark follows the closing quote and gives the uncut length.
    const Case cases[] = {
        {"short", "Save", R"("Save")"},
        {"at_the_limit", limit, "\"" + limit + "\""},
        {"one_past", limit + "b", "\"" + limit + "\"\u2026 (257 bytes in all)"},
        // A two-byte character across the limit is left out whole.
        {"character_across_the_limit", limit.substr(1) + e_acute, "\"" + limit.substr(1) + "\"\u2026 (257 bytes in all)"},
        {"character_at_the_limit", limit.substr(2) + e_acute + "b",
         "\"" + limit.substr(2) + e_acute + "\"\u2026 (257 bytes in all)"},
        // The limit counts the value's bytes, not the escapes they are written as.
        {"escapes_kept_whole", std::string(kMaxQuotedValueBytes, '\n'), "\"" + newlines_escaped + "\""},
        {"ten_mib", std::string(10u << 20, 'a'), "\"" + limit + "\"\u2026 (10485760 bytes in all)"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote_cut(c.in), c.out) << c.name;
    // The parts of a cut quotation taken singly: the kept bytes without quotes, and the mark,
    // empty for a value that fits.
    EXPECT_EQ(quoted_part(limit + "b"), limit);
    EXPECT_EQ(cut_mark("Save"), "");
}

TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiCapitals) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // '@' (hex 40) and '`' (60) differ by hex 20, just as 'A' (41) and 'a' (61) do; folding by
    // that bit without checking for A to Z would call them equal. "poc" and "po" differ in length
    // alone.
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"%2E%2e", "%2e%2E", true},
        {"", "", true},
        {"poc", "po", false},
        {"@", "`", false},          // the neighbours of 'A' and 'a'
        {"[", "{", false},          // of 'Z' and 'z'
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(HexDigitValue, ReadsBothCasesAndRejectsTheNeighbours) {
    struct Case {
        char in;
        int value;
    };
    // The characters next to each range ('/' ':' '@' 'G' '`' 'g') are where an off-by-one shows.
    const Case cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1}, {'@', -1},
        {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xFF', -1},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.in), c.value) << static_cast<int>(c.in);
}

}  // namespace
}  // namespace kelo::support
