/*
 * Checks the conversions between UTF-8 and UTF-16 on well-formed and broken text, with the rule
 * that broken input is replaced by U+FFFD and never refused. The length and prefix functions are
 * held to the same reading of the bytes, so their results have to agree with the conversions.
 */
#include "support/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelo::support {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Bytes that start a valid sequence but break off count as one error: F0 9F 98 before "z"
    // gives a single U+FFFD. C0 can't start a sequence, so C0 80 gives two. The case with a NUL
    // passes its length, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"ascii", "abc", "abc"},
        {"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"genuine_replacement_char", kFFFD, kFFFD},
        {"lone_continuation", "a\x80z", "a" + kFFFD + "z"},
        {"truncated_4_byte_is_one", "\xF0\x9F\x98z", kFFFD + "z"},
        {"truncated_at_end", "a\xE2\x82", "a" + kFFFD},
        {"overlong_2_byte_is_two", "\xC0\x80", kFFFD + kFFFD},
        {"overlong_3_byte", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
        {"encoded_surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"above_10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"invalid_lead_bytes", "\xFE\xFF", kFFFD + kFFFD},
        {"bad_byte_restarts_sequence", "\xE2\x82\xC3\xA9", kFFFD + "\xC3\xA9"},
        {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
        // The length has to match the real conversion for broken input too, where a replacement
        // counts as one unit.
        EXPECT_EQ(utf16_length(c.in), utf8_to_utf16(c.in).size()) << c.name;
    }
}

TEST(Utf16, RoundTripsAndReplacesLoneSurrogates) {
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', u'\u00E9', 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16_to_utf8(std::u16string{0xD83D, u'x'}), kFFFD + "x");
    EXPECT_EQ(utf16_to_utf8(std::u16string{0xDE00, 0xD83D}), kFFFD + kFFFD);
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD83D}), "a" + kFFFD);
    EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string(1, u'\uFFFD'));
}

TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98"), 1u);  // one U+FFFD
}

TEST(Utf8Prefix, KeepsWholeCharactersWithinTheBudget) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},              // é needs two bytes
        {"a\xE2\x80\x94z", 3, "a"},         // an em dash needs three
        {"a\xE2\x80\x94z", 4, "a\xE2\x80\x94"},
        {"\xF0\x9F\x98\x80!", 3, ""},       // an emoji needs four
        {"a\xFF\xFEz", 2, "a\xFF"},          // ill-formed bytes count one by one
    };
    // The budget is in bytes, and a character that doesn't fit is left out whole.
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace kelo::support
