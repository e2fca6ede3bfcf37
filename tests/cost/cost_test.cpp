/*
 * Checks the path of a cost from a dollar amount to the line a connected client receives. The
 * first three tests call the conversion, the JSON form and the enum texts directly, with no
 * application running. The last one builds an application, runs its loop on a thread and records a
 * cost, so it passes only if those pieces agree: its 0.0123 dollars must arrive as the 12300 that
 * the first test expects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cost/cost.hpp"
#include "framework/fixture.hpp"
#include "support/json.hpp"

namespace kelo::cost {
namespace {

TEST(MicroUsd, RoundsHalfAwayAndSaturates) {
    // Half a unit rounds up: 0.0000025 dollars is 2.5 micro-dollars and gives 3, while 0.4 gives
    // 0. Negative, infinite and NaN amounts give 0, but a finite amount too large for the type,
    // such as 1e30, gives the maximum. Converting such values to an integer directly would be
    // undefined.
    const std::vector<std::pair<double, std::uint64_t>> cases = {
        {0.0123, 12300},
        {0.0000025, 3},
        {0.0000004, 0},
        {0.0, 0},
        {-0.5, 0},
        {-std::numeric_limits<double>::denorm_min(), 0},
        {std::numeric_limits<double>::denorm_min(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e30, std::numeric_limits<std::uint64_t>::max()},
        {18.0, 18'000'000},
    };
    for (const auto& [usd, micro] : cases) EXPECT_EQ(micro_usd(usd), micro) << usd;
}

// Compares text, not parsed JSON, because parsing would hide a change in key order. audioMs is
// never set here and still appears as 0.
TEST(CostEventRecord, KeysInOrderOptionalOnesLeftOut) {
    CostEvent bare;
    bare.service = CostService::AgentVision;
    bare.provider = CostProvider::Anthropic;
    bare.model = "claude-sonnet-4-6";
    bare.input_tokens = 1;
    bare.output_tokens = 2;
    bare.cost_micro_usd = 3;
    EXPECT_EQ(support::dump_compact(to_json(bare)),
              R"({"service":"agent_vision","provider":"anthropic","model":"claude-sonnet-4-6","inputTokens":1,)"
              R"("outputTokens":2,"audioMs":0,"costMicroUsd":3})");

    CostEvent full = bare;
    full.appointment_id = "appt-1";
    // Given as z then a, expected as a then z: nlohmann::json sorts object keys, so the metadata
    // does not keep insertion order as the event's own keys do.
    full.metadata = nlohmann::json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(support::dump_compact(to_json(full)),
              R"({"appointmentId":"appt-1","service":"agent_vision","provider":"anthropic","model":"claude-sonnet-4-6",)"
              R"("inputTokens":1,"outputTokens":2,"audioMs":0,"costMicroUsd":3,"metadata":{"a":2,"z":1}})");
}

TEST(CostEventRecord, VocabularyTexts) {
    EXPECT_EQ(text(CostService::NoteGeneration), "note_generation");
    EXPECT_EQ(text(CostService::WorkflowLlm), "workflow_llm");
    EXPECT_EQ(text(CostService::Stt), "stt");
    EXPECT_EQ(text(CostProvider::Google), "google");
    EXPECT_EQ(text(CostProvider::Deepgram), "deepgram");
}

TEST(RecordCost, EmitsOneCostEventToTheWebViews) {
    // Declared first so that it is destroyed last, after the client, the loop thread and the
    // application.
    framework::testing::TempSocket socket;
    auto app = framework::Builder().build(framework::testing::context_with({"main"}));
    ASSERT_TRUE(app) << app.error().message;
    framework::testing::LoopThread loop(*app);
    auto tool = framework::testing::Client::tool(socket.socket());
    ASSERT_TRUE(loop.sync());

    // The absent appointment must leave its key out of the payload altogether.
    record_cost(*app, CostService::WorkflowLlm, CostProvider::Google, "gemini-2.5-pro", std::nullopt,
                Usage{0.0123, 1000, 200}, nlohmann::json{{"node_id", "n1"}});
    auto line = tool.raw().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(framework::testing::kPatience));
    // Two layers are checked before the double dereference: the read itself and the line it may
    // hold.
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line,
              R"({"event":"cost:event","payload":{"service":"workflow_llm","provider":"google","model":"gemini-2.5-pro",)"
              R"("inputTokens":1000,"outputTokens":200,"audioMs":0,"costMicroUsd":12300,"metadata":{"node_id":"n1"}}})");
}

}  // namespace
}  // namespace kelo::cost
