// A perio run on a desktop that others use too. A window of another program over the point the
// run would click (a call window, a notification): the run clicks nothing there and names the
// window; one over OK, which the run presses through its Invoke pattern, takes nothing either.
// Large screen captures looping beside the run: it still ends, with the chart saved.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/screenshot.hpp"
#include "sim/exact/perio.hpp"
#include "uia/tree.hpp"
#include "workflow/perio/dictated_chart.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;
using testing::chart_differences;
using testing::expected_chart;
using testing::full_dictated_chart;
using workflow::testing::Event;
namespace exact = kelo::sim::exact;

constexpr const char* kCovered =
    "Step execution failed: Another window (Incoming call) covers EXACT. Move it and try perio charting again.";

class CoveredPerioRun : public workflow::testing::RunFixture {
protected:
    void open_exact(exact::Screen start) {
        sim_->destroy_window(exact_.window);
        exact::ExactOptions options;
        options.start = start;
        options.window.process_id = 4121;
        options.chart_file = appdata_ / "perio-charts.jsonl";
        exact_app_ = exact::ExactApp::open(sim_.shared(), std::move(options));
    }

    // An always-on-top window of another program, counting the clicks that reach it.
    void cover(platform::Rect rect) {
        const platform::Hwnd w = sim_->add_window({.title = "Incoming call", .rect = rect, .frame = {0, 0, 0, 0},
                                                   .topmost = true, .activate = false});
        auto clicks = covering_clicks_;
        sim_->root(w).add("pane", "Call").set_rect(rect).on_click([clicks](auto&, const auto&) {
            ++*clicks;
            return true;
        });
    }

    const Event* run_to_end() {
        auto reply = call("start_workflow", {{"workflowId", "system-perio-charting"},
                                             {"variables", {{"perio_data", chart_.dump()}, {"raw_transcription", "x"}}},
                                             {"appointmentId", "appt-1"}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        events_ = events_until_complete();
        return events_.empty() || events_.back().name != "workflow:complete" ? nullptr : &events_.back();
    }

    // Mouse buttons pressed anywhere.
    std::size_t button_presses() const {
        std::size_t presses = 0;
        for (const auto& entry : sim_->input_journal()) {
            const auto* mouse = std::get_if<platform::MouseInput>(&entry.record);
            if (mouse && (mouse->flags & platform::mouseeventf::left_down) != 0) ++presses;
        }
        return presses;
    }

    json chart_ = full_dictated_chart({});
    std::shared_ptr<exact::ExactApp> exact_app_;
    std::shared_ptr<int> covering_clicks_ = std::make_shared<int>(0);
    std::vector<Event> events_;
};

TEST_F(CoveredPerioRun, AWindowOverThePerioTabIsNamedAndNothingIsClicked) {
    open_exact(exact::Screen::other_tab);
    cover({0, 0, 1920, 1080});
    const Event* done = run_to_end();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["error"], kCovered) << done->payload.dump();
    EXPECT_EQ(exact_app_->screen(), exact::Screen::other_tab);
    EXPECT_EQ(button_presses(), 0u);
    EXPECT_EQ(*covering_clicks_, 0);
    EXPECT_TRUE(exact_app_->saved_charts().empty());
}

TEST_F(CoveredPerioRun, AWindowOverARowIsNamedAndNothingIsTyped) {
    open_exact(exact::Screen::dialog);
    cover({0, 0, 1920, 1080});
    const Event* done = run_to_end();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["error"], kCovered) << done->payload.dump();
    EXPECT_EQ(button_presses(), 0u);
    EXPECT_EQ(*covering_clicks_, 0);
    for (const auto& entry : sim_->input_journal()) {
        EXPECT_FALSE(std::holds_alternative<platform::KeyboardInput>(entry.record));
    }
    EXPECT_NE(exact_app_->dialog(), platform::kNoWindow);
    EXPECT_TRUE(exact_app_->saved_charts().empty());
}

TEST_F(CoveredPerioRun, AWindowOverOkTakesNoClickAndTheChartIsSaved) {
    open_exact(exact::Screen::dialog);
    // OK where the run's focus step puts it: on the maximised dialog.
    sim_->show_window(exact_app_->dialog(), platform::ShowCommand::maximize);
    auto reader = uia::tree::UiaTreeReader::create();
    ASSERT_TRUE(reader);
    auto tree = uia::tree::read_tree(*reader, exact_app_->dialog());
    ASSERT_TRUE(tree);
    const auto* ok = tree->root.find_by_selector({.name = "OK", .control_type = "button"});
    ASSERT_NE(ok, nullptr);
    cover({static_cast<std::int32_t>(ok->x) - 4, static_cast<std::int32_t>(ok->y) - 4,
           static_cast<std::int32_t>(ok->x + ok->width) + 4, static_cast<std::int32_t>(ok->y + ok->height) + 4});
    const Event* done = run_to_end();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.") << done->payload.dump();
    EXPECT_EQ(*covering_clicks_, 0);
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(chart_differences(saved[0], expected_chart(chart_, {})), std::vector<std::string>{});
}

// Four clients capture a large window over and over while the run types: the copies and
// encodings take the desktop's lock only for moments, so the run's input and tree reads go on.
TEST_F(CoveredPerioRun, ARunBesideFourLoopingLargeCapturesEndsWithTheChartSaved) {
    open_exact(exact::Screen::perio_page);
    // All but a corner beside the screen, so that it covers nothing of Exact; its picture is still
    // 2500 x 2500 pixels (black where no monitor shows it).
    const platform::Hwnd large = sim_->add_window({.title = "Scan viewer", .rect = {1910, 1070, 4410, 3570},
                                                   .frame = {0, 0, 0, 0}, .activate = false});
    std::atomic<bool> stop{false};
    std::atomic<int> captures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                auto shot = capture::screenshot::capture_window(large);
                if (shot && capture::screenshot::encode_png_base64(shot->image)) ++captures;
            }
        });
    }
    const Event* done = run_to_end();
    stop = true;
    for (auto& client : clients) client.join();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.") << done->payload.dump();
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(chart_differences(saved[0], expected_chart(chart_, {})), std::vector<std::string>{});
    EXPECT_GT(captures, 0);
}

}  // namespace
}  // namespace kelo::workflow::perio
