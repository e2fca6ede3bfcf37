/*
 * Checks the small readers (scalars, lists, maps, fixed arrays, words, transforms) by the values
 * they yield and the exact wording of their refusals. A reader is applied either with read_value
 * to an already parsed json or with read_text to raw text, and both end in the same result type.
 * The two routes share their wording for a mistyped value, but text adds a line and column and can
 * stop earlier, so some faults are worded differently there.
 */
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/read_error_text.hpp"
#include "support/text.hpp"

namespace kelo::support::json_read {
namespace {

using nlohmann::json;

TEST(DescribeFound, WordsEachKind) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {5, "integer `5`"},
        {-5, "integer `-5`"},
        {UINT64_MAX, "integer `18446744073709551615`"},
        {2.5, "floating point `2.5`"},
        {3.0, "floating point `3.0`"},
        {1e20, "floating point `100000000000000000000.0`"},
        {"x", "string \"x\""},
        {"a\"b\n", R"(string "a\"b\n")"},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_found(c.value), c.text) << c.value.dump();
    // A string of megabytes is quoted up to the limit, marked cut.
    const std::string ten_mib(10u << 20, 'a');
    // The closing quote comes before the ellipsis, and the count is of the whole string: 10 << 20
    // is 10485760 bytes, however few of them are quoted.
    EXPECT_EQ(describe_found(json(ten_mib)), "string \"" + ten_mib.substr(0, support::kMaxQuotedValueBytes) +
                                                 "\"\u2026 (10485760 bytes in all)");
}

TEST(ScalarReaders, RefuseOtherKindsAndOutOfRangeIntegers) {
    const auto as = [](auto reader, const json& v) { return error_of(read_value(v, reader)); };
    struct Case {
        const char* name;
        std::string got;
        const char* expected;
    };
    // Two wordings are kept apart: an integer outside the range is an invalid value, another kind
    // of JSON is an invalid type. So 300 for a u8 is an invalid value, while 3.0 for a u32 is an
    // invalid type although it is whole. Lists, maps and optionals pass on the inner reader's
    // message unchanged, without naming the element or key.
    const Case cases[] = {
        {"string_from_number", as(string(), 5),
         "invalid type: integer `5`, expected a string"},
        {"string_from_null", as(string(), nullptr),
         "invalid type: null, expected a string"},
        {"bool_from_string", as(boolean(), "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"u8_above", as(integer<std::uint8_t>(), 300),
         "invalid value: integer `300`, expected u8"},
        {"u8_negative", as(integer<std::uint8_t>(), -1),
         "invalid value: integer `-1`, expected u8"},
        {"i8_above", as(integer<std::int8_t>(), 200),
         "invalid value: integer `200`, expected i8"},
        {"i8_float", as(integer<std::int8_t>(), 2.5),
         "invalid type: floating point `2.5`, expected i8"},
        {"u32_whole_float", as(integer<std::uint32_t>(), 3.0),
         "invalid type: floating point `3.0`, expected u32"},
        {"u32_above", as(integer<std::uint32_t>(), 4294967296LL),
         "invalid value: integer `4294967296`, expected u32"},
        {"u32_digits_string", as(integer<std::uint32_t>(), "500"),
         "invalid type: string \"500\", expected u32"},
        {"i32_above", as(integer<std::int32_t>(), 3000000000LL),
         "invalid value: integer `3000000000`, expected i32"},
        {"i32_below", as(integer<std::int32_t>(), -2147483649LL),
         "invalid value: integer `-2147483649`, expected i32"},
        {"i64_above", as(integer<std::int64_t>(), UINT64_MAX),
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"u64_negative", as(integer<std::uint64_t>(), -1),
         "invalid value: integer `-1`, expected u64"},
        {"f32_from_string", as(f32(), "1"),
         "invalid type: string \"1\", expected f32"},
        {"f64_from_bool", as(f64(), false),
         "invalid type: boolean `false`, expected f64"},
        {"list_from_null", as(list(string()), nullptr),
         "invalid type: null, expected a sequence"},
        {"list_element", as(list(string()), json{"a", 1}),
         "invalid type: integer `1`, expected a string"},
        {"map_from_list", as(map(string()), json::array()),
         "invalid type: sequence, expected a map"},
        {"map_value", as(map(string()), json{{"a", 1}}),
         "invalid type: integer `1`, expected a string"},
        {"optional_inner", as(optional(integer<std::int32_t>()), "x"),
         "invalid type: string \"x\", expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(ScalarReaders, AcceptTheirRanges) {
    EXPECT_EQ(*read_value(json(-128), integer<std::int8_t>()), -128);
    EXPECT_EQ(*read_value(json(255), integer<std::uint8_t>()), 255);
    EXPECT_EQ(*read_value(json(INT64_MIN), integer<std::int64_t>()), INT64_MIN);
    EXPECT_EQ(*read_value(json(UINT64_MAX), integer<std::uint64_t>()), UINT64_MAX);
    EXPECT_EQ(*read_value(json(4294967295LL), integer<std::uint32_t>()), 4294967295u);
    EXPECT_EQ(*read_value(json(7), f32()), 7.0f);
    // The double 0.95 is narrowed to the nearest float, so it equals 0.95f and not the double.
    EXPECT_EQ(*read_value(json(0.95), f32()), 0.95f);
    EXPECT_EQ(*read_value(json(-3), f64()), -3.0);
    // With a type argument and no reader, the reader is chosen from the type; here null becomes an
    // empty optional instead of a type error.
    EXPECT_EQ(*read_value<std::optional<bool>>(json(nullptr)), std::nullopt);
    EXPECT_EQ(*read_value<std::optional<bool>>(json(true)), true);
    EXPECT_EQ(*read_value<std::vector<std::uint8_t>>(json{0, 255}), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ((*read_value<std::map<std::string, std::string>>(json{{"a", "x"}})).at("a"), "x");
    EXPECT_EQ(*read_value<json>(json{{"k", {1, nullptr}}}), (json{{"k", {1, nullptr}}}));
}

TEST(FixedArray, CountsItsElements) {
    // The element reader is optional, so a null fills its place and counts towards the three.
    const auto three = array<3>(optional(integer<std::int8_t>()));
    const auto values = read_value(json{3, nullptr, -1}, three);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ((*values)[0], 3);
    EXPECT_EQ((*values)[1], std::nullopt);
    EXPECT_EQ((*values)[2], -1);
    // Too few and too many are worded differently: a short array is told the length wanted, a long
    // one only that fewer were expected. Both give the length found.
    EXPECT_EQ(error_of(read_value(json{1, 2}, three)), "invalid length 2, expected an array of length 3");
    EXPECT_EQ(error_of(read_value(json{1, 2, 3, 4}, three)), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(error_of(read_value(json::object(), three)), "invalid type: map, expected an array of length 3");
    // From text the reader stops at the first element it has no place for.
    EXPECT_EQ(error_of(read_text("[1, 2, 3, 4]", three)), "trailing characters at line 1 column 11");
    // The shortage is known only at the closing bracket, which is column 3 of the second line.
    EXPECT_EQ(error_of(read_text("[1,\n 2]", three)), "invalid length 2, expected an array of length 3 at line 2 column 3");
}

// Just two values, so that the refusals below show the "or" wording used for a pair of words.
enum class Side { Buccal, Palatal };

TEST(Words, ReadAStringOrASingleKeyObject) {
    // The table ties each accepted spelling to its value. Spelling is matched with case, so
    // Palatal is refused where palatal is read.
    const auto side = words<Side>({{"buccal", Side::Buccal}, {"palatal", Side::Palatal}});
    EXPECT_EQ(*read_value(json("palatal"), side), Side::Palatal);
    EXPECT_EQ(*read_value(json{{"buccal", nullptr}}, side), Side::Buccal);
    struct Case {
        json value;
        const char* error;
    };
    // The object form needs exactly one key, and that key's value must be null: an empty object or
    // two keys are refused as a map, and a number or object under a known key is refused as not
    // being a unit.
    const Case cases[] = {
        {"Palatal", "unknown variant `Palatal`, expected `buccal` or `palatal`"},
        {json{{"lingual", nullptr}}, "unknown variant `lingual`, expected `buccal` or `palatal`"},
        {json{{"palatal", 1}}, "invalid type: integer `1`, expected unit"},
        {json{{"palatal", json::object()}}, "invalid type: map, expected unit"},
        {json::object(), "invalid value: map, expected map with a single key"},
        {json{{"buccal", nullptr}, {"palatal", nullptr}}, "invalid value: map, expected map with a single key"},
        {3, "invalid type: integer `3`, expected string or map"},
        {json::array(), "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_value(c.value, side)), c.error) << c.value.dump();
    // From three words on, the message lists them after "one of", in the order of the table.
    const auto three = words<int>({{"up", 0}, {"down", 1}, {"left", 2}});
    EXPECT_EQ(error_of(read_value(json("Down"), three)), "unknown variant `Down`, expected one of `up`, `down`, `left`");
    // Column 8 is the closing quote: two blanks, an opening quote, four letters, then the quote.
    EXPECT_EQ(error_of(read_text(R"(  "Down")", three)),
              "unknown variant `Down`, expected one of `up`, `down`, `left` at line 1 column 8");
    // A word of megabytes is named by its beginning.
    const std::string long_word(1u << 20, 'x');
    // The same byte limit applies as for a quoted string value, and the closing backtick stands
    // before the ellipsis. 1 << 20 gives the 1048576 bytes named.
    EXPECT_EQ(error_of(read_value(json(long_word), side)),
              "unknown variant `" + long_word.substr(0, support::kMaxQuotedValueBytes) +
                  "`\u2026 (1048576 bytes in all), expected `buccal` or `palatal`");
}

TEST(ReadText, PositionsFollowTheReader) {
    // A mistyped scalar is reported after it, a mistyped container at its start.
    EXPECT_EQ(error_of(read_text("[\"a\",\n  17]", list(string()))), "invalid type: integer `17`, expected a string at line 2 column 4");
    // The brace itself is at column 7; the position given is the character before it, the blank at
    // column 6.
    EXPECT_EQ(error_of(read_text("[\"a\", {\"b\": 1}]", list(string()))), "invalid type: map, expected a string at line 1 column 6");
    EXPECT_EQ(error_of(read_text("[1.5]", list(integer<std::uint32_t>()))), "invalid type: floating point `1.5`, expected u32 at line 1 column 4");
    EXPECT_EQ(error_of(read_text("[-1]", list(integer<std::uint32_t>()))), "invalid value: integer `-1`, expected u32 at line 1 column 3");
    // Syntax errors come first, with their own positions.
    EXPECT_EQ(error_of(read_text("[17,", list(string()))), "EOF while parsing a value at line 1 column 4");
    // The message alone carries no position.
    EXPECT_EQ(read_text("5", string()).error().message, "invalid type: integer `5`, expected a string");
}

TEST(Transform, MapsTheValue) {
    // The function turns the string into its length, so the reader's result type becomes the
    // function's. When the inner reader refuses, its error comes through and there is no value to
    // map.
    const auto length = transform(string(), [](std::string s) { return s.size(); });
    EXPECT_EQ(*read_value(json("abcd"), length), 4u);
    EXPECT_EQ(error_of(read_value(json(1), length)), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace kelo::support::json_read
