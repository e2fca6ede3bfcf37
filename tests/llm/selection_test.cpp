#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "config/deployment.hpp"
#include "framework/fixture.hpp"
#include "llm/provider.hpp"

namespace kelo::llm {
namespace {

using framework::testing::ScopedEnv;

struct SelectionCase {
    const char* name;
    std::optional<std::string> value;
    std::string expected;  // the provider name, or the error text
    // Printed by its name: ctest's test names carry the parameter's print, and without this one it
    // would be the case's bytes, pointers included, different in every build.
    friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTest, ChoosesByTrimmedLowerCasedName) {
    config::set_deployment_for_testing({});
    ScopedEnv provider("LLM_PROVIDER", GetParam().value);
    ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-selection-4d2a9c");
    ScopedEnv gemini("GEMINI_API_KEY", "AIza-selection-7c1e3b");
    auto selected = select_llm_provider();
    const std::string got = selected ? std::string((*selected)->provider_name()) : selected.error();
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SelectionTest,
    ::testing::Values(SelectionCase{"unset", std::nullopt, "google"}, SelectionCase{"empty", "", "google"},
                      SelectionCase{"blanks", " \t ", "google"}, SelectionCase{"anthropic", "  Anthropic\n", "anthropic"},
                      SelectionCase{"gemini_caps", "GEMINI", "google"}, SelectionCase{"google_capital", "Google", "google"},
                      SelectionCase{"openai", "openai", "Unsupported LLM_PROVIDER: openai"},
                      SelectionCase{"trimmed_lowered", "  Open AI ", "Unsupported LLM_PROVIDER: open ai"},
                      SelectionCase{"not_text", "\xff\xfe", "google"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Selection, MissingKeysAreNamed) {
    config::set_deployment_for_testing({});
    ScopedEnv anthropic("ANTHROPIC_API_KEY", std::nullopt);
    ScopedEnv gemini("GEMINI_API_KEY", std::nullopt);
    {
        ScopedEnv provider("LLM_PROVIDER", "anthropic");
        auto selected = select_llm_provider();
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), "ANTHROPIC_API_KEY not set");
    }
    ScopedEnv provider("LLM_PROVIDER", "gemini");
    auto selected = select_llm_provider();
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), "GEMINI_API_KEY not set");

    // The deployment's fallback key counts as a key.
    config::DeploymentSettings settings;
    settings.gemini_api_key = "fallback";
    config::set_deployment_for_testing(settings);
    auto with_fallback = select_llm_provider();
    config::set_deployment_for_testing({});
    ASSERT_TRUE(with_fallback) << with_fallback.error();
    EXPECT_EQ((*with_fallback)->model_name(), "gemini-2.5-pro");
}

TEST(Selection, EachCallBuildsANewProviderWithFixedNames) {
    config::set_deployment_for_testing({});
    ScopedEnv provider("LLM_PROVIDER", "anthropic");
    ScopedEnv anthropic("ANTHROPIC_API_KEY", "");  // an empty key is taken as it is
    auto first = select_llm_provider();
    auto second = select_llm_provider();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ((*first)->model_name(), "claude-sonnet-4-6");
}

TEST(Requests, ConstructorsTakeSystemPromptImagesAndLimit) {
    const auto plain = LlmRequest::create("sys", "hello", 512);
    EXPECT_EQ(plain.system, "sys");
    EXPECT_EQ(plain.prompt, "hello");
    EXPECT_EQ(plain.max_tokens, 512u);
    EXPECT_TRUE(plain.images.empty());
    EXPECT_FALSE(plain.generation_config || plain.tools || plain.tool_config || plain.safety_settings || plain.cached_content);
    const auto with = LlmRequest::with_images(std::nullopt, "p", {"a", "b"}, 8192);
    EXPECT_FALSE(with.system);
    EXPECT_EQ(with.images, (std::vector<std::string>{"a", "b"}));
}

struct JsonBlockCase {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
    friend void PrintTo(const JsonBlockCase& c, std::ostream* os) { *os << c.name; }
};

class JsonBlockTest : public ::testing::TestWithParam<JsonBlockCase> {};

TEST_P(JsonBlockTest, CutsTheBlockOut) {
    const std::string& text = GetParam().text;
    const auto block = extract_json_block(text);
    ASSERT_EQ(block.has_value(), GetParam().expected.has_value()) << text;
    if (!block) return;
    EXPECT_EQ(std::string(*block), *GetParam().expected);
    // A view into the text itself.
    EXPECT_GE(block->data(), text.data());
    EXPECT_LE(block->data() + block->size(), text.data() + text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonBlockTest,
    ::testing::Values(
        JsonBlockCase{"fenced", "Here it is:\n```json\n{\"a\": 1}\n```\nDone.", "{\"a\": 1}"},
        JsonBlockCase{"empty_fence", "```json```", ""},
        JsonBlockCase{"unclosed_fence", "```json\n{\"a\": 1}\n", "{\"a\": 1}"},
        JsonBlockCase{"fence_without_word", "```\n{\"b\": 2}\n```", "{\"b\": 2}"},
        JsonBlockCase{"upper_case_word", "```JSON\n[1]\n```", "[1]"},
        JsonBlockCase{"array", "[1, 2]", "[1, 2]"},
        JsonBlockCase{"object_holding_array", "{\"x\": [1]}", "{\"x\": [1]}"},
        JsonBlockCase{"array_of_objects", "[{\"a\":1},{\"b\":2}]", "{\"a\":1},{\"b\":2}"},
        JsonBlockCase{"two_objects", "{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
        JsonBlockCase{"open_brace_only", "so { it goes", std::nullopt},
        JsonBlockCase{"closing_before_opening", "} then {", std::nullopt},
        JsonBlockCase{"reversed_braces_then_array", "} [3] {", "[3]"},
        JsonBlockCase{"nothing", "no json here", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DebugSwitch, OnOnlyForOneOrTrueInAnyCase) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true},      {"true", true},  {"TRUE", true},  {"TrUe", true}, {"yes", false},
        {"0", false},     {" 1", false},   {"true ", false}, {"", false},   {std::nullopt, false},
    };
    for (const auto& [value, on] : cases) {
        ScopedEnv debug("KELO_DEBUG_LLM", value);
        EXPECT_EQ(llm_debug_enabled(), on) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace kelo::llm
