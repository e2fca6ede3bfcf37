// Mouse moves, clicks and wheel turns on the simulated desktop: absolute coordinates, event
// order, the pause between move and click, and refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "input/helpers.hpp"
#include "input/mouse.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::input {
namespace {

using sim::desktop::ScopedDesktop;
using testing::describe;
using Lines = std::vector<std::string>;

std::string failure(const InputResult& r) { return r ? std::string("ok") : r.error().display(); }

// The least absolute coordinates that Windows maps back to the pixel: ceil(pixel x 65536 / extent).
// A point off the primary screen stands on a monitor of its own beside it.
TEST(Mouse, PixelsMapToAbsoluteCoordinatesOverThePrimaryScreen) {
    struct Case {
        const char* name;
        std::int32_t width, height, x, y;
        std::int32_t dx, dy;
    };
    const Case cases[] = {
        {"origin", 1920, 1080, 0, 0, 0, 0},
        {"second_pixel_rounds_up", 1920, 1080, 1, 1, 35, 61},
        {"middle_is_exact", 1920, 1080, 960, 540, 32768, 32768},
        {"last_pixel", 1920, 1080, 1919, 1079, 65502, 65476},
        {"screen_edge_is_65536", 1920, 1080, 1920, 1080, 65536, 65536},
        {"negative_is_not_clamped", 1920, 1080, -10, -5, -341, -303},
        {"past_the_edge", 1920, 1080, 3840, 2160, 131072, 131072},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim({.screen_width = c.width,
                           .screen_height = c.height,
                           .other_monitors = {{c.x - 10, c.y - 10, c.x + 10, c.y + 10}}});
        ASSERT_TRUE(mouse_move(c.x, c.y)) << c.name;
        const auto journal = sim->input_journal();
        ASSERT_EQ(journal.size(), 1u) << c.name;
        const auto& move = std::get<platform::MouseInput>(journal[0].record);
        EXPECT_EQ(move.dx, c.dx) << c.name;
        EXPECT_EQ(move.dy, c.dy) << c.name;
        EXPECT_EQ(move.flags, 0x8001u) << c.name;
        EXPECT_EQ(move.mouse_data, 0) << c.name;
        EXPECT_EQ(sim->cursor(), (sim::desktop::Point{c.x, c.y})) << c.name;
    }
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    static_assert(platform::absolute_for_pixel(kMax, 1) == kMax && platform::absolute_for_pixel(kMin, 1) == kMin);
    static_assert(platform::absolute_for_pixel(5, 0) == kMax && platform::absolute_for_pixel(0, 0) == 0);
}

// Beside the 200 x 100 primary: a taller monitor to its right and one above it, narrower, so
// that places between them and past them all lie on no monitor. The pointer cannot stand there
// (Windows moves it onto a monitor): a move, a click or a wheel turn there is refused, naming
// the point, before anything is sent.
TEST(Mouse, PointsOnNoMonitorAreRefusedBeforeAnythingIsSent) {
    ScopedDesktop sim({.screen_width = 200,
                       .screen_height = 100,
                       .other_monitors = {{200, -20, 300, 160}, {40, -80, 140, 0}}});
    struct Point {
        std::int32_t x, y;
    };
    for (const Point p : {Point{0, 0}, Point{199, 99}, Point{200, -20}, Point{299, 159}, Point{40, -80}, Point{139, -1}}) {
        EXPECT_TRUE(mouse_move(p.x, p.y)) << p.x << ", " << p.y;
        EXPECT_EQ(sim->cursor(), (sim::desktop::Point{p.x, p.y}));
    }
    const std::size_t sent = sim->input_journal().size();
    for (const Point p : {Point{0, -1}, Point{140, -10}, Point{100, 100}, Point{199, 159}, Point{300, 0}, Point{-1, 50},
                          Point{39, -80}, Point{250, 160}}) {
        const std::string named = fmt::format("Input simulation failed: Point ({}, {}) lies on no monitor", p.x, p.y);
        EXPECT_EQ(failure(mouse_move(p.x, p.y)), named);
        EXPECT_EQ(failure(mouse_click(p.x, p.y, MouseButton::Left)), named);
        EXPECT_EQ(failure(mouse_scroll(p.x, p.y, 1)), named);
    }
    EXPECT_EQ(sim->input_journal().size(), sent);
    // Without a monitor the primary screen's size is all there is.
    ScopedDesktop bare({.screen_width = 0, .screen_height = 0});
    EXPECT_EQ(failure(mouse_move(0, 0)), "Input simulation failed: Point (0, 0) lies on no monitor");
    EXPECT_TRUE(bare->input_journal().empty());
}

// When the monitors cannot be enumerated, the primary screen stands in for them: its points are
// reached, and a point beyond it is refused although a monitor there shows it (where the pointer
// would stand is not known).
TEST(Mouse, ThePrimaryScreenStandsInForMonitorsThatCannotBeEnumerated) {
    ScopedDesktop sim({.screen_width = 200, .screen_height = 100, .other_monitors = {{200, 0, 300, 100}}});
    ASSERT_TRUE(mouse_move(250, 50));
    sim->fail_enum_display_monitors();
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{199, 99}, std::pair{120, 40}}) {
        EXPECT_TRUE(mouse_click(x, y, MouseButton::Left)) << x << ", " << y;
        EXPECT_EQ(sim->cursor(), (sim::desktop::Point{x, y}));
    }
    const std::size_t sent = sim->input_journal().size();
    for (const auto& [x, y] : {std::pair{200, 0}, std::pair{250, 50}, std::pair{-1, 0}, std::pair{0, 100}}) {
        const std::string named = fmt::format("Input simulation failed: Point ({}, {}) lies on no monitor", x, y);
        EXPECT_EQ(failure(mouse_move(x, y)), named);
        EXPECT_EQ(failure(mouse_scroll(x, y, 1)), named);
    }
    EXPECT_EQ(sim->input_journal().size(), sent);
}

// Mapped back as Windows maps them (the simulated desktop does), the coordinates reach the very
// pixel asked for: every pixel of small screens, and the edges of large ones.
TEST(Mouse, ThePointerLandsOnThePixelAsked) {
    struct Screen {
        std::int32_t width, height;
        bool every_pixel;
    };
    const Screen screens[] = {{1, 1, true},         {7, 5, true},         {101, 67, true},       {1366, 768, false},
                              {1920, 1080, false}, {7680, 4320, false}, {65536, 65536, false}};
    for (const Screen& screen : screens) {
        ScopedDesktop sim({.screen_width = screen.width, .screen_height = screen.height});
        std::vector<std::int32_t> xs{0, 1, 2, screen.width / 2, screen.width - 2, screen.width - 1};
        std::vector<std::int32_t> ys{0, 1, 2, screen.height / 2, screen.height - 2, screen.height - 1};
        if (screen.every_pixel) {
            xs.clear();
            ys.clear();
            for (std::int32_t x = 0; x < screen.width; ++x) xs.push_back(x);
            for (std::int32_t y = 0; y < screen.height; ++y) ys.push_back(y);
        }
        for (const std::int32_t y : ys) {
            for (const std::int32_t x : xs) {
                ASSERT_TRUE(mouse_move(x, y));
                ASSERT_EQ(sim->cursor(), (sim::desktop::Point{x, y})) << screen.width << " x " << screen.height;
            }
        }
    }
}

TEST(Mouse, ClickMovesWaitsThenSendsDownAndUpTogether) {
    ScopedDesktop sim;
    const auto start = sim.clock().now();
    ASSERT_TRUE(mouse_click(1919, 0, MouseButton::Right));
    EXPECT_EQ(describe(sim->input_journal(), start),
              (Lines{"0:mouse 8001 65502,0 0@0", "1:mouse 8008 65502,0 0@10", "1:mouse 8010 65502,0 0@10"}));
    EXPECT_EQ(sim.clock().now() - start, std::chrono::milliseconds(10));
}

TEST(Mouse, ClickFailures) {
    {
        ScopedDesktop sim;
        sim->refuse_input();
        EXPECT_EQ(failure(mouse_click(10, 10, MouseButton::Left)), "Input simulation failed: Failed to move mouse");
        EXPECT_EQ(sim->input_journal().size(), 1u);  // nothing after the refused move
    }
    {
        ScopedDesktop sim;
        sim->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 1 ? 1u : count; });
        EXPECT_EQ(failure(mouse_click(10, 10, MouseButton::Middle)), "Input simulation failed: Failed to send click");
    }
}

TEST(Mouse, ScrollSendsNotchesTimesOneHundredTwentyRightAfterTheMove) {
    struct Case {
        std::int32_t amount;
        std::int32_t data;
    };
    for (const Case c : {Case{-3, -360}, Case{0, 0}, Case{5, 600}}) {
        ScopedDesktop sim;
        const auto start = sim.clock().now();
        ASSERT_TRUE(mouse_scroll(0, 1079, c.amount));
        EXPECT_EQ(describe(sim->input_journal(), start),
                  (Lines{"0:mouse 8001 0,65476 0@0", fmt::format("1:mouse 800 0,0 {}@0", c.data)}));
    }
    ScopedDesktop sim;
    sim->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 1 ? 0u : count; });
    EXPECT_EQ(failure(mouse_scroll(5, 5, 1)), "Input simulation failed: Failed to scroll");
}

TEST(Mouse, ClickLandsOnWhatIsUnderThePointerAlwaysOnTopWindowsFirst) {
    ScopedDesktop sim;
    const auto app = sim->add_window({.title = "App", .rect = {0, 0, 800, 600}});
    int app_clicks = 0, overlay_clicks = 0;
    sim->root(app).add("button", "Save").set_rect({100, 100, 200, 140}).on_click([&](auto&, auto&) {
        ++app_clicks;
        return true;
    });
    const auto overlay =
        sim->add_window({.title = "Overlay", .rect = {150, 90, 400, 300}, .topmost = true, .activate = false});
    sim->root(overlay).on_click([&](auto&, auto&) {
        ++overlay_clicks;
        return true;
    });

    ASSERT_TRUE(mouse_click(120, 120, MouseButton::Left));  // beside the overlay
    ASSERT_TRUE(mouse_click(180, 120, MouseButton::Left));  // the overlay covers the button here
    EXPECT_EQ(app_clicks, 1);
    EXPECT_EQ(overlay_clicks, 1);
}

}  // namespace
}  // namespace kelo::input
