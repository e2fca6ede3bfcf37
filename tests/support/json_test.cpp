/*
 * Checks the JSON helpers: the compact writer, key sorting, the float conversion and the
 * depth-bounded parser. Expected texts are compared byte for byte, so key order, escapes and
 * number spelling all count. The two nlohmann types matter throughout: ordered_json keeps the
 * order of insertion, json sorts its keys.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace kelo::support {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(DumpCompact, KeepsRecordOrderAndWritesShortestNumbers) {
    // With plain json the keys would come out sorted and cachedContent would be first, so the type
    // of the record is part of what is tested.
    ordered_json record;
    record["contents"] = ordered_json::array();
    record["generationConfig"] = {{"maxOutputTokens", 512}, {"topP", f32_json(0.95f)}, {"temperature", f32_json(0.2f)}};
    record["cachedContent"] = nullptr;
    EXPECT_EQ(dump_compact(record),
              R"({"contents":[],"generationConfig":{"maxOutputTokens":512,"topP":0.95,"temperature":0.2},"cachedContent":null})");
}

TEST(DumpCompact, WritesEveryKindWithoutThrowing) {
    // The lone byte FF becomes one U+FFFD, and the cut-off sequence E2 82 becomes one for both
    // bytes. nlohmann's dump throws on such text by default. The slash and 7F are written as they
    // are.
    const json value = {{"f", 1.0},         {"big", UINT64_MAX},  {"neg", -5},
                        {"nan", std::numeric_limits<double>::quiet_NaN()},
                        {"s", "a\"\\/\b\f\n\r\t\x01\x7f\xC3\xA9"}, {"bad", "x\xFFy\xE2\x82"}};
    EXPECT_EQ(dump_compact(value),
              "{\"bad\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\",\"big\":18446744073709551615,\"f\":1.0,\"nan\":null,"
              "\"neg\":-5,\"s\":\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xC3\xA9\"}");
}

TEST(Sorted, SortsKeysAtEveryLevel) {
    ordered_json free_form;
    free_form["b"] = 1;
    free_form["a"] = {{"y", 1}, {"x", ordered_json::array({ordered_json{{"d", 1}, {"c", 2}}})}};
    EXPECT_EQ(to_sorted_string(free_form), R"({"a":{"x":[{"c":2,"d":1}],"y":1},"b":1})");
    EXPECT_EQ(sorted(free_form), json::parse(R"({"a":{"x":[{"c":2,"d":1}],"y":1},"b":1})"));

    // Embedded in a record, a free-form value keeps its sorted order while the record keeps its own.
    ordered_json record;
    record["z"] = 1;
    // Sorting comes before the value enters the ordered record: z stays ahead of schema, while a
    // stands before b inside it.
    record["schema"] = to_ordered(sorted(free_form));
    EXPECT_EQ(dump_compact(record), R"({"z":1,"schema":{"a":{"x":[{"c":2,"d":1}],"y":1},"b":1}})");
}

TEST(F32Json, IsTheShortestFloatTextOrNull) {
    // Widened straight to double, 0.95f would print as 0.949999988079071.
    EXPECT_EQ(f32_json(0.95f).dump(), "0.95");  // nlohmann's own writer agrees
    EXPECT_EQ(dump_compact(f32_json(1.0f)), "1.0");
    EXPECT_EQ(dump_compact(f32_json(0.1f)), "0.1");
    EXPECT_EQ(dump_compact(f32_json(-2.75f)), "-2.75");
    EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
    EXPECT_TRUE(f32_json(std::numeric_limits<float>::quiet_NaN()).is_null());
    for (float f : {0.7f, 1.1f, 0.33f, 123.456f, 0.00042f}) {
        EXPECT_EQ(dump_compact(f32_json(f)), format_f32_shortest(f));
    }
}

// Brackets and objects alternate, so depth 3 around 1 gives [{"k":[1]}]. The closing loop walks
// the same indexes backwards, which lets the same parity test pick the matching closer.
std::string nested(std::size_t depth, std::string_view inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
}

TEST(ParseJson, NestingIsBoundedAndEveryRefusalSaysWhy) {
    const auto at_limit = parse_json(nested(kMaxJsonDepth, "1"));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(*at_limit, json::parse(nested(kMaxJsonDepth, "1")));
    // Past the limit the value is never built, however deep the text goes.
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{30000}, std::size_t{1} << 20}) {
        // With no inner text an even depth ends in {"k":}, which is not JSON. The answer must
        // still be TooDeep, since the limit is passed before that gap.
        const auto refused = parse_json(nested(depth));
        ASSERT_FALSE(refused) << depth;
        EXPECT_EQ(refused.error(), JsonRefusal::TooDeep) << depth;
        EXPECT_TRUE(parse_or_discarded(nested(depth)).is_discarded()) << depth;
    }
    // Deep only inside a string, or within the limit then broken: not too deep.
    EXPECT_EQ(*parse_json("\"" + std::string(1000, '[') + "\""), json(std::string(1000, '[')));
    // Exactly as many brackets as allowed, so the x is what gets refused.
    EXPECT_EQ(parse_json(std::string(kMaxJsonDepth, '[') + "x").error(), JsonRefusal::NotJson);

    using namespace std::string_literals;
    // The s suffix keeps the NUL and what follows; as a plain C string the fourth text would
    // shrink to a valid [1].
    for (const std::string& text : {"not json"s, ""s, "1 2"s, "[1]\0junk"s, "{\"a\":"s}) {
        const auto refused = parse_json(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error(), JsonRefusal::NotJson) << text;
        EXPECT_TRUE(parse_or_discarded(text).is_discarded()) << text;
    }
    EXPECT_EQ(*parse_json(" \n[1, {\"b\": null}]\t"), json::parse(R"([1,{"b":null}])"));
}

}  // namespace
}  // namespace kelo::support
