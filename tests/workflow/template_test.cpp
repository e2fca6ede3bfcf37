/*
 * Checks how a workflow context fills {{name}} placeholders in a text: plain substitution,
 * built-in date and time, self-referencing values and runaway growth. The fixture fixes the time
 * zone and the clock before each test and puts both back afterwards, so that the expected times
 * are constants. Each case goes through one helper, which sets the variables on a fresh context
 * and renders the text once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "workflow/context.hpp"

namespace kelo::workflow {
namespace {

using nlohmann::json;

// 2025-03-14 15:07:09 UTC, rendered in UTC.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid once the environment changes.
        if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        runtime::VirtualClock::Options options;
        options.start_system = std::chrono::system_clock::time_point(std::chrono::seconds(1741964829));
        runtime::set_clock(std::make_shared<runtime::VirtualClock>(options));
    }
    void TearDown() override {
        runtime::set_clock(nullptr);
        // An unset TZ is removed again rather than set to an empty string, since the C library
        // treats the two differently.
        if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

    // Takes the variables by value, so moving them into the context leaves the caller's const case
    // table intact.
    std::string render(const std::string& text, std::vector<std::pair<std::string, json>> vars) {
        WorkflowContext ctx(0, framework::App(nullptr), "w", "e", make_prompt_channel().second, 0);
        for (auto& [name, value] : vars) ctx.set_variable(name, std::move(value));
        return ctx.render_template(text);
    }

    std::optional<std::string> old_tz_;
};

TEST_F(TemplateTest, FillsPlaceholdersAsTheCasesSay) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, json>> vars;
        std::string expected;
    };
    // Two cases show that replaced text is scanned again together with what follows it:
    // "{{open}}name}}" first becomes "{{name}}" and then "Ann". The object case prints "a" before
    // "b" because nlohmann::json keeps its keys sorted.
    const std::vector<Case> cases = {
        {"a plain name", "Hello {{name}}!", {{"name", "Ann"}}, "Hello Ann!"},
        {"spaces inside the braces", "Hello {{ name }}!", {{"name", "Ann"}}, "Hello Ann!"},
        {"unknown kept trimmed, known replaced", "{{ nobody }} and {{name}}", {{"name", "Ann"}}, "{{nobody}} and Ann"},
        {"no closing braces", "Hi {{name", {{"name", "Ann"}}, "Hi {{name"},
        {"closing braces only", "Hi name}}", {{"name", "Ann"}}, "Hi name}}"},
        {"after the last closing", "{{name}} and {{name", {{"name", "Ann"}}, "Ann and {{name"},
        {"text forms of values", "{{n}} {{f}} {{b}} {{z}} {{o}}",
         {{"n", 3}, {"f", 2.0}, {"b", true}, {"z", nullptr}, {"o", json::parse(R"({"b":1,"a":[2]})")}},
         R"(3 2.0 true null {"a":[2],"b":1})"},
        {"a replacement is expanded in turn", "{{outer}}", {{"outer", "<{{inner}}>"}, {"inner", "x"}}, "<x>"},
        {"a replacement completes a placeholder", "{{open}}name}}", {{"open", "{{"}, {"name", "Ann"}}, "Ann"},
        {"an empty value", "[{{e}}]", {{"e", ""}}, "[]"},
        {"the built-in time", "{{_local_time}}", {}, "03:07 PM (15:07)"},
        {"the built-in date", "{{ _local_date }}", {}, "2025-03-14"},
        {"built-ins win over variables", "{{_local_date}}", {{"_local_date", "mine"}}, "2025-03-14"},
        {"a name that is all spaces", "{{   }}", {}, "{{}}"},
        {"nested openings", "{{{{name}}}}", {{"name", "Ann"}}, "{{{{name}}}}"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

TEST_F(TemplateTest, SelfReferencesEndAndAreWrittenAsTheyStand) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, json>> vars;
        std::string expected;
    };
    // A name met again inside its own expansion is left as written: with a = "x{{a}}" the result
    // is "x{{a}}", one round only. The last case shows that the guard concerns nesting, not
    // repetition, so both copies of {{a}} reach "B".
    const std::vector<Case> cases = {
        {"a value that is its own placeholder", "{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
        {"a value that grows itself", "{{a}}", {{"a", "x{{a}}"}}, "x{{a}}"},
        {"two values naming each other", "{{a}}|{{b}}", {{"a", "{{b}}"}, {"b", "{{a}}"}}, "{{a}}|{{b}}"},
        {"a cycle beside a plain value", "{{a}} {{c}}", {{"a", "[{{a}}]"}, {"c", "C"}}, "[{{a}}] C"},
        {"the same name twice, not nested", "{{a}}{{a}}", {{"a", "{{b}}"}, {"b", "B"}}, "BB"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

TEST_F(TemplateTest, ADoublingChainEndsWithinItsBound) {
    // Each level doubles the one below it: fully expanded this would be 2^40 copies.
    std::vector<std::pair<std::string, json>> vars;
    // v0 becomes "{{v1}}{{v1}}", and so on up to v39, which names v40 twice.
    for (int i = 0; i < 40; ++i) vars.emplace_back("v" + std::to_string(i), "{{v" + std::to_string(i + 1) + "}}{{v" + std::to_string(i + 1) + "}}");
    vars.emplace_back("v40", "x");
    const std::string out = render("{{v0}}", vars);
    EXPECT_LT(out.size(), std::size_t{64} * 1024 * 1024);
    // A leading 'x' means the leftmost path was followed through all 40 levels to v40.
    EXPECT_EQ(out.front(), 'x');
    EXPECT_NE(out.find("{{"), std::string::npos);  // what the bound left stays as written
}

}  // namespace
}  // namespace kelo::workflow
