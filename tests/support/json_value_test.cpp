/*
 * Pins down two ways of reading JSON text: parse_document builds a tree of nodes that keeps
 * duplicate members and source offsets, while parse yields an nlohmann value with duplicates
 * collapsed. Errors are compared as whole sentences, line and column included. Around them stand
 * the replacement of halved surrogate pairs before parsing, the number grammar check, and a view
 * that reads plain nlohmann values through the same kinds as parsed nodes.
 */
#include "support/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/json_syntax.hpp"

namespace kelo::support::json_read {
namespace {

// Gives the error sentence, or a marker no error can equal, so that a text accepted by mistake
// shows up as a readable mismatch in the tables below. It goes through parse_document, the strict
// reader.
std::string parse_error(std::string_view text) {
    auto r = parse_document(text);
    return r ? std::string("<ok>") : r.error().text();
}

// Lines count from 1, and the column is the number of bytes taken on the current line, the faulty
// one included. So [1,] fails at column 4, on the bracket, and a text that ends too soon reports
// its last byte: 3 for tru. A line break sets the column back to 0.
TEST(ParseDocument, SyntaxErrorsAreWordedWithThePositionReached) {
    struct Case {
        const char* name;
        // Some rows hold a NUL. A const char* would end there and turn [1] followed by junk into a
        // valid document.
        std::string text;
        std::string error;
    };
    // Rows come in near pairs that must stay apart: tru is cut off, but trux is misspelt. A number
    // too large is reported at its last digit, column 6 in [1e400]. The first fault met wins, so
    // an x before 200 brackets is a missing value and not a depth error.
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"blanks_only", "  ", "EOF while parsing a value at line 1 column 2"},
        {"not_a_value", "x", "expected value at line 1 column 1"},
        {"trailing_characters", R"({"a": true} x)", "trailing characters at line 1 column 13"},
        {"second_value", "1 2", "trailing characters at line 1 column 3"},
        {"object_cut_off", "{\n\"a\":\n1", "EOF while parsing an object at line 3 column 1"},
        {"list_cut_off", "[1,2", "EOF while parsing a list at line 1 column 4"},
        {"value_cut_off", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"string_cut_off", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"trailing_comma_list", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing_comma_object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing_object_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"missing_list_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        {"leading_comma", "[,1]", "expected value at line 1 column 2"},
        {"bad_escape", R"("a\qb")", "invalid escape at line 1 column 4"},
        {"bad_hex_escape", R"("\u12G4")", "invalid escape at line 1 column 7"},
        {"control_character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"lone_low_surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"unpaired_high_surrogate", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {"high_then_non_low", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"invalid_utf8", "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"literal_cut_off", "tru", "EOF while parsing a value at line 1 column 3"},
        {"literal_misspelt", "trux", "expected ident at line 1 column 4"},
        {"leading_zero", "01", "invalid number at line 1 column 2"},
        {"fraction_cut_off", "1.", "EOF while parsing a value at line 1 column 2"},
        {"fraction_without_digits", "[1.x]", "invalid number at line 1 column 4"},
        {"exponent_without_digits", "1ex", "invalid number at line 1 column 3"},
        {"minus_alone", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus_letter", "-x", "invalid number at line 1 column 2"},
        {"plus_sign", "+1", "expected value at line 1 column 1"},
        {"number_too_large", "[1e400]", "number out of range at line 1 column 6"},
        {"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"second_line", "{\n  \"a\": tru,\n}", "expected ident at line 2 column 11"},
        {"comment", "{} // no", "trailing characters at line 1 column 4"},
        // The JSON library stops reading at a NUL byte; the reader does not.
        {"nul_then_text", std::string("[1]") + '\0' + "junk", "trailing characters at line 1 column 4"},
        {"nul_after_blanks", std::string("{}\n ") + '\0', "trailing characters at line 2 column 2"},
        {"nul_in_a_string", std::string("\"a") + '\0' + "\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"recursion_limit", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {"syntax_error_before_depth", "x" + std::string(200, '['), "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.name;
}

TEST(ParseDocument, AcceptsWhatTheCheckerAccepts) {
    // The deepest nesting accepted: 127 levels pass here, and the 128th bracket is refused in the
    // table above.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    // 1e-400 is too small for a double yet accepted, whereas 1e400 is out of range. The integer of
    // thirty digits passes too, though no 64-bit type can hold it.
    for (const std::string& text : std::vector<std::string>{"0", "-0", " null ", "1e-400", "123456789012345678901234567890", "\"\\ud83d\\ude00\"",
                                   "\"\x7F\xC3\xA9\"", R"({"a":[1,2.5,-3e2,true,false,null,{"b":{}}]})", "\r\n\t[]", deep}) {
        EXPECT_TRUE(parse_document(text).ok()) << text;
        // The separate syntax check has to agree with the parser on each of these texts.
        EXPECT_FALSE(find_syntax_error(text).has_value()) << text;
    }
}

// A number as the grammar writes it, whatever its size, with nothing around it.
// A peer's text cut inside a surrogate pair: each escape of half a pair reads as U+FFFD, in keys
// as in values, while the strict reader of the program's own files still refuses it.
TEST(PeerJsonText, HalfASurrogatePairReadsAsReplacement) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string read;  // the string's value
    };
    // Whether a backslash starts an escape depends on the ones before it: two in a row are one
    // escaped backslash, so the ud800 after them is plain text, while a third one does start an
    // escape. With two highs and a low, the first high is replaced and the second pairs up with
    // the low.
    const Case cases[] = {
        {"lone_high_at_the_end", R"("ab\ud83e")", "ab" + kReplacement},
        {"lone_low", R"("ab\uDC00cd")", "ab" + kReplacement + "cd"},
        {"reversed_pair", R"("\udc00\ud800")", kReplacement + kReplacement},
        {"high_before_another_escape", R"("\ud83d\n\ude00")", kReplacement + "\n" + kReplacement},
        {"high_before_an_escaped_backslash", R"("\ud83d\\ude00")", kReplacement + "\\ude00"},
        {"two_highs", R"("\ud83d\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},
        {"a_pair_is_one_character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an_escaped_backslash_is_no_escape", R"("\\ud800")", "\\ud800"},
        {"an_escape_after_an_escaped_backslash", R"("\\\ud800")", "\\" + kReplacement},
    };
    for (const Case& c : cases) {
        const PeerJsonText peer(c.text);
        auto read = parse(peer.text());
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().text();
        EXPECT_EQ(read->get<std::string>(), c.read) << c.name;
        // The text must keep its length, or positions in later errors would shift away from what
        // the peer sent.
        EXPECT_EQ(peer.text().size(), c.text.size()) << c.name;
    }
    // The opening quote, ab and the six characters of the escape fill nine columns; the closing
    // quote is the tenth, where the second half should have begun.
    EXPECT_EQ(parse_error(R"("ab\ud83e")"), "unexpected end of hex escape at line 1 column 10");

    const PeerJsonText key(R"({"\udfff":1})");
    auto object = parse(key.text());
    ASSERT_TRUE(object.ok());
    EXPECT_EQ(object->begin().key(), kReplacement);

    // A fault past a replaced escape is still told where it stands.
    const PeerJsonText faulty("[\"\\ud800\", x]");
    // The escape takes columns 3 to 8, so the x stands at 12, as it would in the text before
    // replacement.
    EXPECT_EQ(parse_error(faulty.text()), "expected value at line 1 column 12");
}

// 1e400 passes here although parse_document refuses it as out of range. The whole text has to be
// the number: a blank on either side is enough to fail.
TEST(IsJsonNumber, TakesTheGrammarAndNotTheRange) {
    for (const char* text : {"0", "-0", "7", "1.50", "-0.0", "1E2", "1e+5", "1e-400", "1e400", "123456789012345678901234567890"})
        EXPECT_TRUE(is_json_number(text)) << text;
    for (const char* text : {"", "-", "--1", "01", "1.", ".5", "1e", "1e+", "+1", " 1", "1 ", "1x", "0x10"})
        EXPECT_FALSE(is_json_number(text)) << text;
}

// Keys and children run in parallel, so keys[2] names children[2]. Both b members survive here,
// unlike in parse. Offsets are bytes into the source, with begin included and end excluded, so end
// minus begin is the length.
TEST(ParseDocument, KeepsMembersInOrderWithDuplicatesAndOffsets) {
    const std::string text = "{\"b\": [1, \"x\"],\n \"a\": null, \"b\" :true}";
    auto doc = parse_document(text);
    ASSERT_TRUE(doc.ok());
    const Node& root = doc->root();
    ASSERT_EQ(root.kind, Kind::Object);
    ASSERT_EQ(root.keys.size(), 3u);
    EXPECT_EQ(root.keys[0].text, "b");
    EXPECT_EQ(root.keys[1].text, "a");
    EXPECT_EQ(root.keys[2].text, "b");
    EXPECT_EQ(text.substr(root.begin, root.end - root.begin), text);
    const Node& list = root.children[0];
    EXPECT_EQ(text.substr(list.begin, list.end - list.begin), "[1, \"x\"]");
    EXPECT_EQ(text.substr(list.children[1].begin, list.children[1].end - list.children[1].begin), "\"x\"");
    // The three characters before the key's end are its name with both quotes; the blank before
    // the colon is not part of it.
    EXPECT_EQ(text.substr(0, root.keys[2].end).substr(root.keys[2].end - 3), "\"b\"");
    EXPECT_EQ(root.children[2].kind, Kind::Boolean);
    EXPECT_EQ(doc->position(root.children[1].end), (Position{2, 10}));
    EXPECT_EQ(doc->position(0), (Position{1, 0}));
    EXPECT_EQ(doc->position(text.find('\n') + 1), (Position{2, 0}));
}

// Integers stay exact as long as 64 bits can hold them: 18446744073709551615 is Unsigned, and one
// more makes a Float. An exponent makes a Float even of a whole number such as 1E2.
TEST(ParseDocument, NumbersKeepTheirKind) {
    auto doc = parse_document(R"([5, -5, 2.5, -0, 18446744073709551615, 18446744073709551616, 1E2, "x\u00e9\n"])");
    ASSERT_TRUE(doc.ok());
    const auto& e = doc->root().children;
    EXPECT_EQ(e[0].kind, Kind::Unsigned);
    EXPECT_EQ(e[1].kind, Kind::Signed);
    EXPECT_EQ(e[1].signed_value, -5);
    EXPECT_EQ(e[2].kind, Kind::Float);
    // As an integer, -0 would lose its sign, so it is kept as a Float.
    EXPECT_EQ(e[3].kind, Kind::Float);
    EXPECT_TRUE(std::signbit(e[3].float_value));
    EXPECT_EQ(e[4].unsigned_value, UINT64_MAX);
    EXPECT_EQ(e[5].kind, Kind::Float);
    EXPECT_EQ(e[6].kind, Kind::Float);
    EXPECT_EQ(e[6].float_value, 100.0);
    EXPECT_EQ(e[7].string, "x\xC3\xA9\n");
    EXPECT_EQ(e[7].end - e[7].begin, 11u);
}

// The second a wins at the top level, and the members around it are untouched. A failure carries
// the same wording and position as in parse_document.
TEST(Parse, CollapsesDuplicatesToTheLaterValue) {
    auto value = parse(R"({"a": 1, "b": {"c": [true]}, "a": 2})");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a": 2, "b": {"c": [true]}})"));
    EXPECT_EQ(parse("[1,").error().text(), "EOF while parsing a value at line 1 column 3");
}

TEST(ValueRef, ReadsPlainValuesLikeParsedOnes) {
    // These literals are ints, which nlohmann stores as signed. The view must therefore go by the
    // value: 1 reads as Unsigned and -1 as Signed.
    const nlohmann::json value = {{"z", 1}, {"a", -1}, {"m", {1, 2}}};
    const ValueRef ref(value);
    EXPECT_EQ(ref.kind(), Kind::Object);
    const auto members = ref.members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "a");  // plain objects keep their keys sorted
    EXPECT_EQ(members[0].value.kind(), Kind::Signed);
    EXPECT_EQ(members[2].value.kind(), Kind::Unsigned);
    // Sorted, the members are a, m, z, so index 1 is the list under m and its second element is 2.
    EXPECT_EQ(members[1].value.element(1).unsigned_value(), 2u);
    // A value that was not read from text has no place in one, which the view reports with this
    // marker.
    EXPECT_EQ(ref.begin(), kNoOffset);
    // A non-negative signed value is an integer like any other.
    EXPECT_EQ(ValueRef(nlohmann::json(std::int64_t{7})).kind(), Kind::Unsigned);
    EXPECT_EQ(ValueRef(nlohmann::json(std::int64_t{7})).unsigned_value(), 7u);
    EXPECT_EQ(ref.to_json(), value);
}

}  // namespace
}  // namespace kelo::support::json_read
