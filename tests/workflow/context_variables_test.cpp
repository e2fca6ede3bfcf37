// Variables of a run context: their text forms, the list and integer reads, and the summaries
// of the "[ctx.set]" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/context.hpp"

namespace kelo::workflow {
namespace {

using nlohmann::json;

// Checks how a run context stores variables and reads them back, on contexts built with a null
// App. The two typed-read tests are tables: context_with stores one value under a name, the read
// runs on that context, and either the result or the exact error text is compared. The value_text
// and value_summary tests work on bare JSON values and need no context. No state is shared between
// tests.
WorkflowContext context_with(const std::string& name, json value) {
    WorkflowContext ctx(0, framework::App(nullptr), "w", "e", make_prompt_channel().second, 0);
    ctx.set_variable(name, std::move(value));
    return ctx;
}

// The constructor arguments must land in their own fields, and the rest must equal default-built
// values, so a run starts with zero usage and no completed nodes.
TEST(ContextConstruction, StartsEmptyWithBuccalLayoutAndAFreshFlag) {
    WorkflowContext ctx(77, framework::App(nullptr), "flow", "exec", make_prompt_channel().second, 9);
    EXPECT_EQ(ctx.target_hwnd, 77);
    EXPECT_EQ(ctx.workflow_id, "flow");
    EXPECT_EQ(ctx.execution_id, "exec");
    EXPECT_EQ(ctx.total_nodes, 9u);
    EXPECT_EQ(ctx.completed_nodes, 0u);
    EXPECT_TRUE(ctx.variables.empty());
    EXPECT_EQ(ctx.usage, WorkflowUsage{});
    EXPECT_FALSE(ctx.appointment_id);
    EXPECT_EQ(ctx.perio_layout, workflow::PerioJawLayout{});
    // The flag is held through a pointer, so a null one has to stop the test before the next line
    // reads through it.
    ASSERT_TRUE(ctx.cancelled);
    EXPECT_FALSE(ctx.cancelled->load());
}

TEST(ContextVariables, SetVariablesStoresTextsAndReplaces) {
    WorkflowContext ctx(0, framework::App(nullptr), "w", "e", make_prompt_channel().second, 0);
    ctx.set_variable("count", json(3));
    // Texts are stored as JSON strings without being parsed: "[1,2,3]" replaces the number 3 under
    // "count" and stays a seven-character string, not a list.
    ctx.set_variables({{"count", "[1,2,3]"}, {"name", "Ann"}});
    EXPECT_EQ(*ctx.get_variable("count"), json("[1,2,3]"));
    EXPECT_EQ(ctx.get_string("name"), "Ann");
    // A missing name is an ordinary answer here, a null pointer or an empty optional, whereas
    // get_array and get_positive_integer report it as an error.
    EXPECT_EQ(ctx.get_variable("missing"), nullptr);
    EXPECT_EQ(ctx.get_string("missing"), std::nullopt);
}

TEST(ValueText, WritesEachKindAsTheTextFormSays) {
    // A string comes out bare, without quotes or escapes, while strings inside a list keep their
    // JSON quotes. A whole float keeps its ".0", so 2 and 2.0 stay distinct, and object keys
    // appear sorted because nlohmann::json keeps them in order.
    const std::pair<json, const char*> cases[] = {
        {json(nullptr), "null"},
        {json(true), "true"},
        {json(false), "false"},
        {json(2), "2"},
        {json(-7), "-7"},
        {json(18446744073709551615u), "18446744073709551615"},
        {json(2.0), "2.0"},
        {json(0.25), "0.25"},
        {json("plain \"text\""), "plain \"text\""},
        {json::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
        {json::parse(R"([1, "x", {"z":null,"y":[]}])"), R"([1,"x",{"y":[],"z":null}])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value_text(value), text) << value.dump();
}

TEST(GetArray, ReadsListsAndJsonTextsOnly) {
    struct Case {
        json value;
        std::optional<std::vector<json>> list;
        std::string error;
    };
    // json("[1,2,3]") is a string that holds a list, json::parse gives the list itself, and both
    // must read the same. Text that fails, or parses to something other than a list, gets one
    // message; other kinds are named with their value. The NUL case has an explicit length of 7,
    // so the bytes after "[1,2]" count as trailing text. In the long case the opening up to the
    // first 'a' takes 21 bytes, leaving 235 of the 256; the total is 21 + 1048576 + 3 = 1048600.
    const std::vector<Case> cases = {
        {json::parse("[1,2,3]"), std::vector<json>{1, 2, 3}, ""},
        {json("[1,2,3]"), std::vector<json>{1, 2, 3}, ""},
        {json("  [\"a\"]\n"), std::vector<json>{"a"}, ""},
        {json("[]"), std::vector<json>{}, ""},
        {json("1,2,3"), std::nullopt, "Variable 'v' is a string but not a JSON array"},
        {json("[1,2] x"), std::nullopt, "Variable 'v' is a string but not a JSON array"},
        {json(std::string("[1,2]\0x", 7)), std::nullopt, "Variable 'v' is a string but not a JSON array"},
        {json("{\"a\":1}"), std::nullopt, "Variable 'v' is a string but not a JSON array"},
        {json(""), std::nullopt, "Variable 'v' is a string but not a JSON array"},
        {json(true), std::nullopt, "Variable 'v' is not a list: Bool(true)"},
        {json(nullptr), std::nullopt, "Variable 'v' is not a list: Null"},
        {json(3), std::nullopt, "Variable 'v' is not a list: Number(3)"},
        {json::parse(R"({"b":[1],"a":"x"})"), std::nullopt,
         R"(Variable 'v' is not a list: Object {"a": String("x"), "b": Array [Number(1)]})"},
        // A value of megabytes is named by its first 256 bytes.
        {json{{"a", std::string(1 << 20, 'a')}}, std::nullopt,
         "Variable 'v' is not a list: Object {\"a\": String(\"" + std::string(256 - 21, 'a') + "… (1048600 bytes in all)"},
    };
    for (const Case& c : cases) {
        // The context is a temporary that dies at the end of this statement, so the result has to
        // own its elements.
        auto got = context_with("v", c.value).get_array("v");
        if (c.list) {
            ASSERT_TRUE(got) << c.value.dump() << ": " << got.error();
            EXPECT_EQ(*got, *c.list) << c.value.dump();
        } else {
            ASSERT_FALSE(got) << c.value.dump();
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(context_with("v", 1).get_array("w").error(), "Variable 'w' not found");
}

TEST(GetPositiveInteger, AcceptsNonNegativeIntegersAndDecimalTexts) {
    struct Case {
        json value;
        std::optional<std::uint64_t> number;
        std::string error;
    };
    // Zero is accepted despite the method's name. The upper limit is that of 64 unsigned bits:
    // 18446744073709551615 passes and one more fails. Texts may have one leading plus and leading
    // zeros, but no spaces, sign errors or fraction. A JSON float is refused even when whole, as
    // 3.0 is. The long text is cut after 256 bytes, and its total is 1048576 nines plus the "x".
    const std::vector<Case> cases = {
        {json(42), 42, ""},
        {json(42u), 42, ""},
        {json(0), 0, ""},
        {json("42"), 42, ""},
        {json("+42"), 42, ""},
        {json("0"), 0, ""},
        {json("007"), 7, ""},
        {json("18446744073709551615"), 18446744073709551615u, ""},
        {json("18446744073709551616"), std::nullopt, "Variable 'n' cannot be parsed as integer: '18446744073709551616'"},
        {json("-1"), std::nullopt, "Variable 'n' cannot be parsed as integer: '-1'"},
        {json("4.0"), std::nullopt, "Variable 'n' cannot be parsed as integer: '4.0'"},
        {json(""), std::nullopt, "Variable 'n' cannot be parsed as integer: ''"},
        {json("+"), std::nullopt, "Variable 'n' cannot be parsed as integer: '+'"},
        {json("++1"), std::nullopt, "Variable 'n' cannot be parsed as integer: '++1'"},
        {json("4 2"), std::nullopt, "Variable 'n' cannot be parsed as integer: '4 2'"},
        {json(" 42"), std::nullopt, "Variable 'n' cannot be parsed as integer: ' 42'"},
        {json("\xD9\xA4"), std::nullopt, "Variable 'n' cannot be parsed as integer: '\xD9\xA4'"},  // an Arabic-Indic 4
        {json(-1), std::nullopt, "Variable 'n' is not a positive integer"},
        {json(2.5), std::nullopt, "Variable 'n' is not a positive integer"},
        {json(3.0), std::nullopt, "Variable 'n' is not a positive integer"},
        {json(nullptr), std::nullopt, "Variable 'n' is not a number: Null"},
        {json(false), std::nullopt, "Variable 'n' is not a number: Bool(false)"},
        {json::array({1}), std::nullopt, "Variable 'n' is not a number: Array [Number(1)]"},
        {json(std::string(1 << 20, '9') + "x"), std::nullopt,
         "Variable 'n' cannot be parsed as integer: '" + std::string(256, '9') + "… (1048577 bytes in all)'"},
    };
    for (const Case& c : cases) {
        auto got = context_with("n", c.value).get_positive_integer("n");
        if (c.number) {
            ASSERT_TRUE(got) << c.value.dump() << ": " << got.error();
            EXPECT_EQ(*got, *c.number);
        } else {
            ASSERT_FALSE(got) << c.value.dump();
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(context_with("n", 1).get_positive_integer("m").error(), "Variable 'm' not found");
}

TEST(ValueSummary, ShortensLongTextsWithoutSplittingACharacter) {
    const std::string long_ascii(301, 'a');
    // Exactly 300 bytes is the longest text still shown whole; 301 is the first length that is
    // shortened.
    const std::string exact(300, 'b');
    // Bytes 100 and 101 (1-based) form one two-byte character.
    const std::string split = std::string(99, 'c') + "\xC3\xA9" + std::string(250, 'd');
    // A shortened text keeps at most 100 bytes. In split that limit falls between the two bytes of
    // one character, so the cut moves back to 99. The length shown counts bytes: 99 + 2 + 250 =
    // 351.
    const std::pair<json, std::string> cases[] = {
        {json(nullptr), "Null"},
        {json(true), "Bool: true"},
        {json(3), "Number: 3"},
        {json(2.0), "Number: 2.0"},
        {json("hi"), "String: \"hi\""},
        {json(exact), "String: \"" + exact + "\""},
        {json(long_ascii), "String(301chars): \"" + std::string(100, 'a') + "...\""},
        {json(split), "String(351chars): \"" + std::string(99, 'c') + "...\""},
        {json::parse("[1,\"x\"]"), "Array(2 items): [1,\"x\"]"},
        {json::parse(R"({"a":1,"b":2})"), "Object(2 keys)"},
    };
    for (const auto& [value, summary] : cases) EXPECT_EQ(value_summary(value), summary);
}

}  // namespace
}  // namespace kelo::workflow
