// The format_perio_data action against a run context on a real app.

#include "workflow/perio/format.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "workflow/context_fixture.hpp"
#include "workflow/perio/summary.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;

constexpr const char* kNothing = "No perio measurements detected in this appointment's transcript.";

// Each test reads the context only after the action has ended, because run() blocks on the
// coroutine's future. An exception thrown inside the coroutine comes out of get() and fails the
// test.
class FormatPerioData : public workflow::testing::ContextFixture {
protected:
    support::Result<void, WorkflowError> run(WorkflowContext& ctx) {
        // The lambda captures ctx by reference, so the context must outlive the coroutine; waiting
        // in get() below ensures that.
        auto task = [&]() -> runtime::Task<support::Result<void, WorkflowError>> { co_return co_await format_perio_data(ctx); };
        return boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task), boost::asio::use_future).get();
    }
    runtime::Runtime rt_;
};

TEST_F(FormatPerioData, ChartsWithoutAnythingToTypeSayNo) {
    // nullopt means the variable is never set, unlike the empty or blank string. The last chart
    // has a section, a mobility row, missing teeth and a warning but no measurement, so none of
    // those alone counts as something to type.
    const std::vector<std::optional<std::string>> cases = {
        std::nullopt,
        "",
        " \n ",
        "null",
        R"({"type":"perio","data":null})",
        R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal","measurements":[]}],
            "mobility":[{"jaw":"lower","measurements":[]}],"missing_teeth":[18,28],"warnings":["Nothing heard"]})",
    };
    for (const auto& perio_data : cases) {
        auto ctx = make_context();
        // Stale values show that the action overwrites both outputs instead of leaving what an
        // earlier run stored.
        ctx.set_variables({{"perio_has_measurements", "stale"}, {"formatted_chart", "stale"}});
        if (perio_data) ctx.set_variables({{"perio_data", *perio_data}});
        ASSERT_TRUE(run(ctx)) << perio_data.value_or("<absent>");
        EXPECT_EQ(*ctx.get_variable("perio_has_measurements"), json("no")) << perio_data.value_or("<absent>");
        EXPECT_EQ(*ctx.get_variable("formatted_chart"), json(kNothing)) << perio_data.value_or("<absent>");
    }
}

TEST_F(FormatPerioData, AChartWithMeasurementsGetsItsSummary) {
    const std::string text = R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal",
        "measurements":[{"tooth":16,"values":[3,2,3],"bleeding":["mesiobuccal"]}]}]})";
    auto ctx = make_context();
    ctx.set_variables({{"perio_data", text}});
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(*ctx.get_variable("perio_has_measurements"), json("yes"));
    // The expected text comes from the same reader and formatter the action relies on, so this
    // equality checks the wiring; the literal prefix below pins the wording itself.
    const json value = text;
    EXPECT_EQ(*ctx.get_variable("formatted_chart"), json(format_perio_summary(**read_perio_value(&value))));
    // rfind with position 0 matches only at the start, so a result of 0 means the text begins with
    // this heading.
    EXPECT_EQ(ctx.get_string("formatted_chart")->rfind("**Upper Jaw:**\nUpper Poc Buccal (1 charted teeth):\n", 0), 0u);

    // A mobility grade alone is something to type.
    ctx.set_variable("perio_data", json::parse(R"({"sections":[],"mobility":[{"jaw":"upper","measurements":[[16,1]]}]})"));
    // The same context runs again, now with perio_data as a parsed object instead of a string, so
    // both forms are covered.
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(*ctx.get_variable("perio_has_measurements"), json("yes"));
    EXPECT_EQ(ctx.get_string("formatted_chart")->rfind("**Upper Mobility (Palatal):**\n", 0), 0u);
}

TEST_F(FormatPerioData, AnUnreadableChartFailsAndLeavesTheVariablesAlone) {
    // The first text fails in the JSON parser, the second parses but lacks a required field; each
    // stage has its own message prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "Variable error: perio_data string is not valid JSON: EOF while parsing an object at line 1 column 1"},
        {"{}", "Variable error: Failed to deserialize perio_data: missing field `sections`"},
    };
    for (const auto& [text, message] : cases) {
        auto ctx = make_context();
        ctx.set_variables({{"perio_data", text}});
        auto result = run(ctx);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), message);
        // Neither variable was set beforehand, so a null pointer proves the failed action wrote
        // nothing, not even "no".
        EXPECT_EQ(ctx.get_variable("perio_has_measurements"), nullptr);
        EXPECT_EQ(ctx.get_variable("formatted_chart"), nullptr);
    }
}

}  // namespace
}  // namespace kelo::workflow::perio
