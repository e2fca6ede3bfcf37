// Pointer actions at a point of a target window: sent only where the target, its popup or a
// window either owns lies under the point; otherwise nothing at all is sent and the window
// lying there comes back, for the caller to name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "input/pointer.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::input {
namespace {

using platform::Hwnd;
using sim::desktop::ScopedDesktop;

TEST(Pointer, ActsOnlyWhereTheTargetLiesUnderThePoint) {
    ScopedDesktop sim;
    const Hwnd exact = sim->add_window({.title = "EXACT", .rect = {100, 100, 900, 700}});
    const Hwnd dialog = sim->add_window({.title = "Add Perio Chart", .rect = {200, 200, 400, 400}, .owner = exact});
    const Hwnd call = sim->add_window(
        {.title = "Incoming call", .rect = {500, 500, 700, 650}, .topmost = true, .activate = false});
    struct Case {
        const char* name;
        PointerTarget target;
        std::int32_t x, y;
        std::optional<Hwnd> covering;  // none: the action is sent
    };
    const Case cases[] = {
        {"the target", {exact}, 150, 150, std::nullopt},
        {"a window the target owns", {exact}, 300, 300, std::nullopt},
        {"a window in front", {exact}, 600, 600, call},
        {"the bare desktop", {exact}, 1500, 900, platform::kNoWindow},
        {"the owner, seen from the owned window", {dialog}, 150, 150, exact},
        {"the popup given with the target", {dialog, exact}, 150, 150, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const bool scroll : {false, true}) {
            const std::size_t sent_before = sim->input_journal().size();
            const PointerResult done =
                scroll ? scroll_at(c.target, c.x, c.y, 2) : click_at(c.target, c.x, c.y, MouseButton::Left);
            const std::string name = std::string(c.name) + (scroll ? " (scroll)" : " (click)");
            if (!c.covering) {
                EXPECT_TRUE(done) << name;
                EXPECT_EQ(sim->input_journal().size() - sent_before, scroll ? 2u : 3u) << name;
                continue;
            }
            ASSERT_FALSE(done) << name;
            ASSERT_NE(done.error().covering(), nullptr) << name;
            EXPECT_EQ(done.error().covering()->hwnd, *c.covering) << name;
            EXPECT_EQ(sim->input_journal().size(), sent_before) << name;
        }
    }
    auto over = click_at({exact}, 600, 600, MouseButton::Right);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().covering()->title, "Incoming call");
    EXPECT_EQ(over.error().failure(), nullptr);
}

// Another program's window over 250..449 x 200..349: the pixel just beside its corner is the
// target's, and the click checked there lands there (not a pixel up and left, on the other
// window), as do a double click and a wheel turn.
TEST(Pointer, AnActionBesideACoveringWindowsCornerLandsBesideIt) {
    ScopedDesktop sim;
    const Hwnd notepad = sim->add_window({.title = "Notepad", .process_id = 10, .rect = {0, 0, 800, 600}});
    const Hwnd other = sim->add_window({.title = "Other program",
                                        .process_id = 20,
                                        .rect = {250, 200, 450, 350},
                                        .topmost = true,
                                        .activate = false});
    std::vector<sim::desktop::Point> notepad_clicks;
    int other_clicks = 0;
    sim->root(notepad).on_click([&](auto&, const sim::desktop::ClickEvent& click) {
        notepad_clicks.push_back(click.point);
        return true;
    });
    sim->root(other).on_click([&](auto&, auto&) {
        ++other_clicks;
        return true;
    });

    ASSERT_TRUE(click_at({notepad}, 450, 350, MouseButton::Left));
    ASSERT_TRUE(click_at({notepad}, 450, 350, MouseButton::Left));  // a double click is two
    ASSERT_TRUE(scroll_at({notepad}, 450, 350, 1));
    EXPECT_EQ(notepad_clicks, (std::vector<sim::desktop::Point>(2, {450, 350})));
    EXPECT_EQ(other_clicks, 0);
    const auto wheel = sim->wheel_journal();
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].window, notepad);
    EXPECT_EQ(wheel[0].point, (sim::desktop::Point{450, 350}));

    // The corner pixel itself is the other program's: refused before anything is sent.
    const std::size_t sent = sim->input_journal().size();
    const PointerResult corner = click_at({notepad}, 449, 349, MouseButton::Left);
    ASSERT_FALSE(corner);
    ASSERT_NE(corner.error().covering(), nullptr);
    EXPECT_EQ(corner.error().covering()->hwnd, other);
    EXPECT_EQ(sim->input_journal().size(), sent);
    EXPECT_EQ(other_clicks, 0);
}

// Beside the 800 x 600 primary, a shorter monitor to its right: below it lies a place no monitor
// shows. A window across it and one wholly in it are there for WindowFromPoint, but the pointer
// cannot stand there (Windows moves it onto a monitor, where the action would land elsewhere):
// every action at such a point is refused, naming the point, before anything is sent, whichever
// window lies there (the target's, another's, or none).
TEST(Pointer, PointsNoMonitorShowsAreRefused) {
    ScopedDesktop sim({.screen_width = 800, .screen_height = 600, .other_monitors = {{800, 0, 1400, 300}}});
    const Hwnd across = sim->add_window({.title = "Across", .rect = {700, 200, 1000, 500}});
    const Hwnd within = sim->add_window({.title = "In the gap", .rect = {900, 350, 1200, 550}, .activate = false});
    struct Case {
        Hwnd window;
        std::int32_t x, y;
        bool shown;
    };
    const Case cases[] = {
        {across, 750, 400, true},    // on the primary
        {across, 900, 250, true},    // on the right monitor
        {across, 850, 400, false},   // below the right monitor
        {across, 800, 300, false},   // the corner of the place between them
        {within, 1000, 450, false},
        {within, 1199, 549, false},
        {across, 950, 400, false},   // the other window in front of the target there
        {across, 1300, 580, false},  // the bare desktop
    };
    for (const Case& c : cases) {
        for (const bool scroll : {false, true}) {
            const std::size_t sent_before = sim->input_journal().size();
            const PointerResult done =
                scroll ? scroll_at({c.window}, c.x, c.y, -1) : click_at({c.window}, c.x, c.y, MouseButton::Left);
            const std::string name = fmt::format("({}, {}){}", c.x, c.y, scroll ? " (scroll)" : " (click)");
            if (c.shown) {
                EXPECT_TRUE(done) << name;
                EXPECT_EQ(sim->cursor(), (sim::desktop::Point{c.x, c.y})) << name;
                continue;
            }
            ASSERT_FALSE(done) << name;
            EXPECT_EQ(done.error().covering(), nullptr) << name;
            ASSERT_NE(done.error().failure(), nullptr) << name;
            EXPECT_EQ(done.error().failure()->display(),
                      fmt::format("Input simulation failed: Point ({}, {}) lies on no monitor", c.x, c.y))
                << name;
            EXPECT_EQ(sim->input_journal().size(), sent_before) << name;
        }
    }
}

TEST(Pointer, AnInputFailureComesBackAsTheServicesError) {
    ScopedDesktop sim;
    const Hwnd exact = sim->add_window({.title = "EXACT", .rect = {100, 100, 900, 700}});
    sim->refuse_input();
    for (const PointerResult& done : {click_at({exact}, 150, 150, MouseButton::Left), scroll_at({exact}, 150, 150, 1)}) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().covering(), nullptr);
        ASSERT_NE(done.error().failure(), nullptr);
        EXPECT_EQ(done.error().failure()->display(), "Input simulation failed: Failed to move mouse");
    }
}

}  // namespace
}  // namespace kelo::input
