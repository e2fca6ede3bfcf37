// Perio charting end to end: start_workflow through the command registry with a dictated chart,
// the built-in workflow navigating the simulated Exact to its dialog, typing every row and
// clicking OK; the chart Exact saved is compared tooth by tooth and site by site.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perio/dictated_chart.hpp"
#include "runtime/test_support.hpp"
#include "sim/exact/perio.hpp"
#include "workflow/perio/keys.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;
using testing::chart_differences;
using testing::expected_chart;
using testing::full_dictated_chart;
using workflow::testing::Event;
using workflow::testing::eventually;
namespace exact = kelo::sim::exact;

constexpr const char* kPerioWorkflow = "system-perio-charting";

class PerioRun : public workflow::testing::RunFixture {
protected:
    // Puts the simulated Exact with its perio screens in place of the fixture's bare main window.
    void open_exact(exact::Screen start, std::vector<std::uint8_t> missing = {},
                    exact::Side upper_top = exact::Side::buccal, exact::Side lower_top = exact::Side::buccal) {
        sim_->destroy_window(exact_.window);
        exact::ExactOptions options;
        options.window.process_id = 4121;
        options.start = start;
        options.missing_teeth = std::move(missing);
        options.upper_top = upper_top;
        options.lower_top = lower_top;
        options.chart_file = appdata_ / "perio-charts.jsonl";
        exact_app_ = exact::ExactApp::open(sim_.shared(), std::move(options));
    }

    std::string start_perio(const json& chart, json layout = nullptr) {
        json args = {{"workflowId", kPerioWorkflow},
                     {"variables", {{"perio_data", chart.dump()}, {"raw_transcription", "sixteen three two three"}}},
                     {"appointmentId", "appt-1"}};
        if (!layout.is_null()) args["perioLayout"] = std::move(layout);
        auto reply = call("start_workflow", std::move(args));
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.get<std::string>() : "";
    }

    static const Event* completion(const std::vector<Event>& events) {
        return events.empty() || events.back().name != "workflow:complete" ? nullptr : &events.back();
    }

    void expect_saved(const json& chart, const std::vector<std::uint8_t>& missing) {
        const auto saved = exact_app_->saved_charts();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(chart_differences(saved[0], expected_chart(chart, missing)), std::vector<std::string>{});
        EXPECT_EQ(exact_app_->dialog(), platform::kNoWindow);
    }

    // Runs the workflow on the chart to its end and expects Exact to have saved it as dictated.
    std::vector<Event> run_until_saved(const json& chart, const std::vector<std::uint8_t>& missing) {
        if (start_perio(chart).empty()) return {};
        auto events = events_until_complete();
        const Event* done = completion(events);
        EXPECT_NE(done, nullptr);
        if (done) {
            EXPECT_EQ(done->payload["success"], true) << done->payload.dump();
            EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.");
        }
        expect_saved(chart, missing);
        return events;
    }

    std::shared_ptr<exact::ExactApp> exact_app_;
};

// Missing: the upper anchor and the tooth after it, the lower anchor, and 25 and 26 right after
// 24, which the upper mobility row leaves ungraded.
const std::vector<std::uint8_t> kMissing = {18, 17, 25, 26, 48, 36};

TEST_F(PerioRun, FullChartIsSavedWithBuccalOnTop) {
    open_exact(exact::Screen::other_tab, kMissing);
    const auto events = run_until_saved(full_dictated_chart(kMissing), kMissing);
    std::vector<std::string> nodes;
    for (const auto& e : events) {
        if (e.name == "workflow:node_start") nodes.push_back(e.payload.value("node_id", ""));
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{"perio-root", "perio-format", "perio-has-meas", "perio-do-entry",
                                               "perio-prepare", "perio-summary-msg", "step_reviewing_generated_summary...",
                                               "perio-enter-data", "step_clicking_ok_to_save_perio_chart",
                                               "perio-result"}));
    const auto texts = thinking(events);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Upper Mobility (Palatal) \u2014 done"), texts.end());
}

TEST_F(PerioRun, FullChartIsSavedWithTheInnerSidesOnTop) {
    const std::vector<std::uint8_t> missing = {28, 27, 38, 11, 21};
    open_exact(exact::Screen::perio_page, missing, exact::Side::palatal, exact::Side::lingual);
    const json chart = full_dictated_chart(missing);
    ASSERT_FALSE(start_perio(chart, {{"upperTop", "palatal"}, {"lowerTop", "lingual"}}).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.") << done->payload.dump();
    expect_saved(chart, missing);
    const auto texts = thinking(events);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Entering Lower Mobility (Buccal)..."), texts.end());
}

// Exact's detection finds the open dialog before the main window, so the run's focus step
// maximises the dialog itself: the rows are then typed where the maximised dialog shows them.
TEST_F(PerioRun, FullChartIsSavedWhenTheDialogIsAlreadyOpen) {
    open_exact(exact::Screen::dialog, kMissing);
    const platform::Hwnd dialog = exact_app_->dialog();
    ASSERT_NE(dialog, platform::kNoWindow);
    // Whether the dialog stood maximised when the first input arrived.
    auto zoomed = std::make_shared<std::optional<bool>>();
    std::weak_ptr<platform::sim::Desktop> desktop = sim_.shared();
    sim_->set_insert_policy([desktop, dialog, zoomed](std::size_t, std::uint32_t count) {
        if (auto d = desktop.lock(); d && !*zoomed) *zoomed = d->is_zoomed(dialog);
        return count;
    });
    run_until_saved(full_dictated_chart(kMissing), kMissing);
    EXPECT_EQ(*zoomed, std::optional<bool>(true));
}

TEST_F(PerioRun, NoMeasurementsLeavesExactAlone) {
    open_exact(exact::Screen::other_tab);
    ASSERT_FALSE(start_perio(json{{"sections", json::array()}, {"warnings", {"nothing charted"}}}).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "No perio measurements detected in this appointment.") << done->payload.dump();
    EXPECT_EQ(exact_app_->screen(), exact::Screen::other_tab);
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(sim_->input_journal().empty());
}

TEST_F(PerioRun, CancelInTheMiddleOfARowStopsAfterTheCurrentTooth) {
    open_exact(exact::Screen::perio_page);
    const json chart = full_dictated_chart({});
    // The typing thread stops inside the input call as soon as tooth 16 of the upper palatal
    // pocket row holds a value, until the operator's cancel has gone through.
    auto reached = std::make_shared<std::promise<void>>();
    auto resume = std::make_shared<std::promise<void>>();
    auto resumed = resume->get_future().share();
    auto fired = std::make_shared<bool>(false);
    auto app = exact_app_;
    sim_->set_insert_policy([app, reached, resumed, fired](std::size_t, std::uint32_t count) {
        const auto now = app->dialog_chart();
        if (!*fired && now && now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth.count(16)) {
            *fired = true;
            reached->set_value();
            resumed.wait_for(std::chrono::seconds(10));
        }
        return count;
    });
    const std::string id = start_perio(chart);
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto cancelled = call("cancel_workflow", {{"executionId", id}});
    resume->set_value();
    EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();

    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["error"], "Cancelled");
    // The row ends before its next tooth and releases its reader; nothing else is typed.
    ASSERT_TRUE(eventually([&] { return sim_->live_uia_objects() == 0; }));
    const auto now = exact_app_->dialog_chart();
    ASSERT_TRUE(now);
    const auto& palatal = now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth;
    EXPECT_EQ(palatal.size(), 3u);  // 18, 17 and the whole of 16
    EXPECT_EQ(palatal.at(16),
              expected_chart(chart, {}).row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth.at(16));
    EXPECT_TRUE(now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::recession).teeth.empty());
    EXPECT_TRUE(now->mobility(exact::Jaw::lower).empty());
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(no_more_events());
}

TEST_F(PerioRun, DialogClosedMidRowReportsAnIncompleteChart) {
    runtime::testing::ScopedRecordingLogger logger;
    open_exact(exact::Screen::perio_page);
    exact_app_->close_dialog_after_keys(100);
    ASSERT_FALSE(start_perio(full_dictated_chart({})).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], false);
    EXPECT_EQ(done->payload["error"], "Step execution failed: " + std::string(kChartClosedText));
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(no_more_events());
    bool logged = false;
    for (const auto& line : logger->lines()) {
        logged |= line.level == log::Level::Info && line.message.starts_with("[Perio] row pane gone (automation_id=");
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelo::workflow::perio
