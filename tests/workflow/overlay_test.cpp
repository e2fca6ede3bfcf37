// The progress overlay: where it goes, what it shows, and that at most one exists.
#include <gtest/gtest.h>

#include "framework/fixture.hpp"
#include "overlay/progress_overlay.hpp"

namespace kelo::overlay {
namespace {

// Builds an app whose one window is "main", so any other label found in a test comes from the
// overlay.
class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = framework::Builder().build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
    }
    framework::testing::TempSocket socket_;
    std::optional<framework::App> app_;
};

TEST_F(Overlay, PositionFollowsThePrimaryMonitorInLogicalPixels) {
    struct Case {
        std::optional<framework::Monitor> monitor;
        double x;
    };
    // x is the monitor's width in logical pixels minus 376, which is the overlay's width of 360
    // plus 16. For 2560 at scale 1.25 that is 2048 - 376 = 1672; for 3840 at 2.0 it is 1920 - 376
    // = 1544, the same as for the unscaled 1920. Without a monitor x is 1200.
    const std::vector<Case> cases = {
        {framework::Monitor{1920, 1080, 1.0}, 1544},
        {framework::Monitor{3840, 2160, 2.0}, 1544},
        {framework::Monitor{2560, 1440, 1.25}, 2048 - 376},
        {std::nullopt, 1200},
    };
    for (const auto& c : cases) {
        app_->set_primary_monitor(c.monitor);
        const auto config = progress_overlay_config(*app_, "Perio Charting", 10, "id");
        EXPECT_EQ(config.x, c.x);
        EXPECT_EQ(config.y, 16);
    }
}

TEST_F(Overlay, WindowSettingsAndAddress) {
    const auto config = progress_overlay_config(*app_, "Perio  Charting", 10, "0b7e");
    EXPECT_EQ(config.label, "progress-overlay");
    // Each blank is encoded on its own as %20: two blanks give two codes and are neither merged
    // nor written as plus signs.
    EXPECT_EQ(config.url, "index.html?overlay=true&name=Perio%20%20Charting&total=10&eid=0b7e");
    EXPECT_EQ(config.title, "Kelo Progress");
    EXPECT_EQ(config.width, 360);
    EXPECT_EQ(config.height, 96);
    EXPECT_FALSE(config.decorations);
    EXPECT_FALSE(config.resizable);
    EXPECT_TRUE(config.transparent);
    EXPECT_TRUE(config.always_on_top);
    EXPECT_FALSE(config.always_on_bottom);
    EXPECT_TRUE(config.skip_taskbar);
    EXPECT_FALSE(config.focused);
    EXPECT_TRUE(config.webview_transparent);
    EXPECT_FALSE(config.webview_focus);
    EXPECT_TRUE(config.visible);
    EXPECT_TRUE(config.minimizable);
    EXPECT_TRUE(config.maximizable);
    EXPECT_TRUE(config.closable);
}

TEST_F(Overlay, OpeningTwiceKeepsTheFirstAndClosingTwiceIsHarmless) {
    ASSERT_TRUE(open_progress_overlay(*app_, "Perio Charting", 10, "first"));
    // The second call also reports success but changes nothing: the address checked below still
    // has the first name, total and id.
    ASSERT_TRUE(open_progress_overlay(*app_, "Other", 3, "second"));
    auto window = app_->get_window(kOverlayLabel);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->state()->config.url, "index.html?overlay=true&name=Perio%20Charting&total=10&eid=first");
    EXPECT_EQ(app_->window_labels(), (std::vector<std::string>{"main", "progress-overlay"}));

    close_progress_overlay(*app_);
    // With no overlay left, closing does nothing, and the main window stays.
    close_progress_overlay(*app_);
    EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace kelo::overlay
