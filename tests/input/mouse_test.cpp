// Mouse moves, clicks and wheel turns on the simulated desktop: absolute coordinates, event
// order, the pause between move and click, and refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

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
TEST(Mouse, PixelsMapToAbsoluteCoordinatesOverThePrimaryScreen) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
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
        {"extremes_saturate", 1, 1, kMax, kMin, kMax, kMin},
        {"zero_sized_screen", 0, 0, 5, 0, kMax, 0},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim({.screen_width = c.width, .screen_height = c.height});
        ASSERT_TRUE(mouse_move(c.x, c.y)) << c.name;
        const auto journal = sim->input_journal();
        ASSERT_EQ(journal.size(), 1u) << c.name;
        const auto& move = std::get<platform::MouseInput>(journal[0].record);
        EXPECT_EQ(move.dx, c.dx) << c.name;
        EXPECT_EQ(move.dy, c.dy) << c.name;
        EXPECT_EQ(move.flags, 0x8001u) << c.name;
        EXPECT_EQ(move.mouse_data, 0) << c.name;
    }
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
    ASSERT_TRUE(mouse_click(1920, 0, MouseButton::Right));
    EXPECT_EQ(describe(sim->input_journal(), start),
              (Lines{"0:mouse 8001 65536,0 0@0", "1:mouse 8008 65536,0 0@10", "1:mouse 8010 65536,0 0@10"}));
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
        ASSERT_TRUE(mouse_scroll(0, 1080, c.amount));
        EXPECT_EQ(describe(sim->input_journal(), start),
                  (Lines{"0:mouse 8001 0,65536 0@0", fmt::format("1:mouse 800 0,0 {}@0", c.data)}));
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
