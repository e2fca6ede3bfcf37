/*
 * Turns JSON into a jaw layout and checks the result or the exact error text. Layouts are read
 * directly from parsed JSON first, then as an optional argument of the start command, where the
 * reader is passed in and its error gains the argument and command names. The last test covers the
 * names given to the sides. No shared state or model service is involved, so the tests can run in
 * any order.
 */
#include "workflow/jaw_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/args.hpp"
#include "framework/invocation.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;

// Upper and lower jaw have separate enum types that both contain Buccal, hence two constants for
// it.
constexpr auto B = UpperTopSide::Buccal;
constexpr auto P = UpperTopSide::Palatal;
constexpr auto LB = LowerTopSide::Buccal;
constexpr auto L = LowerTopSide::Lingual;

TEST(PerioLayoutReader, ReadsObjectsArraysAndSideWords) {
    struct Case {
        const char* text;
        std::optional<PerioJawLayout> layout;
        const char* error;
    };
    // null means no layout, whereas {} and [] give one with both sides Buccal. Arrays are read by
    // position, upper side first, so ["lingual"] fails because that word belongs to the lower jaw.
    // A side may also be a map with a single key whose value is null.
    const std::vector<Case> cases = {
        {"null", std::nullopt, ""},
        {"{}", PerioJawLayout{B, LB}, ""},
        {R"({"upperTop":"palatal","lowerTop":"lingual"})", PerioJawLayout{P, L}, ""},
        {R"({"lowerTop":"lingual","other":5})", PerioJawLayout{B, L}, ""},
        {R"({"upperTop":{"palatal":null}})", PerioJawLayout{P, LB}, ""},
        {"[]", PerioJawLayout{B, LB}, ""},
        {R"(["palatal"])", PerioJawLayout{P, LB}, ""},
        {R"(["buccal","lingual"])", PerioJawLayout{B, L}, ""},
        {R"(["buccal","lingual","buccal"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"({"upperTop":"Palatal"})", std::nullopt, "unknown variant `Palatal`, expected `buccal` or `palatal`"},
        {R"({"lowerTop":"palatal"})", std::nullopt, "unknown variant `palatal`, expected `buccal` or `lingual`"},
        {R"(["lingual"])", std::nullopt, "unknown variant `lingual`, expected `buccal` or `palatal`"},
        {R"({"upperTop":null})", std::nullopt, "invalid type: null, expected string or map"},
        {R"({"upperTop":1})", std::nullopt, "invalid type: integer `1`, expected string or map"},
        {R"({"upperTop":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"upperTop":{"buccal":null,"palatal":null}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"upperTop":{"buccal":1}})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"("buccal")", std::nullopt, "invalid type: string \"buccal\", expected struct PerioJawLayout"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct PerioJawLayout"},
    };
    for (const Case& c : cases) {
        auto got = read_perio_layout(json::parse(c.text));
        // An empty error text marks a row that must succeed. An empty layout could not serve for
        // that, since "null" reads successfully as none.
        if (*c.error == '\0') {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, c.layout) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(PerioLayoutReader, AsTheStartArgumentAnAbsentKeyIsNoLayout) {
    const commands::Args absent("start_workflow", framework::InvokeBody(json{{"workflowId", "x"}}));
    // Two layers again: reading succeeds, and the optional inside it is empty because the key is
    // absent.
    auto none = absent.optional_record<std::optional<PerioJawLayout>>("perioLayout", read_perio_layout);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A key that is present with an unknown side is refused; it is not treated like an absent one.
    const commands::Args bad("start_workflow", framework::InvokeBody(json{{"perioLayout", {{"upperTop", "top"}}}}));
    auto refused = bad.optional_record<std::optional<PerioJawLayout>>("perioLayout", read_perio_layout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `perioLayout` for command `start_workflow`: unknown variant `top`, expected `buccal` or `palatal`");
}

TEST(PerioLayoutNames, AreTheSideNamesOfTheLogs) {
    EXPECT_EQ(side_name(B), "Buccal");
    EXPECT_EQ(side_name(P), "Palatal");
    // Both jaws give the same text for Buccal, so the name alone does not tell which jaw is meant.
    EXPECT_EQ(side_name(LB), "Buccal");
    EXPECT_EQ(side_name(L), "Lingual");
}

}  // namespace
}  // namespace kelo::workflow::perio
