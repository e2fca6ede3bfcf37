// SendInput on the real system: Unicode and virtual-key events typed into the target's edit
// control, and absolute mouse clicks landing on the asked points.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

// The pointer's position is what the seam does not offer.
#include <windows.h>

#include "platform/api.hpp"
#include "platform_win32/target.hpp"

namespace kelo::platform {
namespace {

using win32_test::TargetWindow;
using win32_test::title_of;
using win32_test::wait_until;

std::vector<InputRecord> unicode_keys(std::u16string_view text) {
    std::vector<InputRecord> records;
    for (char16_t unit : text) {
        records.emplace_back(KeyboardInput{0, unit, keyeventf::unicode, 0, 0});
        records.emplace_back(KeyboardInput{0, unit, keyeventf::unicode | keyeventf::key_up, 0, 0});
    }
    return records;
}

// The absolute coordinates of a screen point, as the input module computes them.
MouseInput absolute(std::int32_t x, std::int32_t y, std::uint32_t flags) {
    auto& os = api();
    const std::int32_t width = os.get_system_metrics(SystemMetric::cx_screen);
    const std::int32_t height = os.get_system_metrics(SystemMetric::cy_screen);
    return MouseInput{absolute_for_pixel(x, width), absolute_for_pixel(y, height), 0, flags | mouseeventf::absolute, 0,
                      0};
}

// Moves, then clicks where the pointer is once it stands on `lands_on`. Under Wine the move is
// carried to the X server on its own time, and a button pressed before it has arrived goes
// down where the pointer was before (Windows queues both in order).
bool click_with(const MouseInput& move, const MouseInput& down, const MouseInput& up, POINT lands_on) {
    std::vector<InputRecord> moving{move};
    if (api().send_input(moving) != 1) return false;
    const bool arrived = wait_until([&] {
        POINT at{};
        return GetCursorPos(&at) && at.x == lands_on.x && at.y == lands_on.y;
    });
    if (!arrived) return false;
    std::vector<InputRecord> click{down, up};
    return api().send_input(click) == 2;
}

bool click_at(std::int32_t x, std::int32_t y) {
    return click_with(absolute(x, y, mouseeventf::move), absolute(x, y, mouseeventf::left_down),
                      absolute(x, y, mouseeventf::left_up), POINT{x, y});
}

// The client point a "click:X,Y" title reports.
std::optional<std::pair<int, int>> clicked_at(Hwnd window) {
    int x = 0;
    int y = 0;
    if (std::sscanf(title_of(window).c_str(), "click:%d,%d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
}

TEST(Win32Input, UnicodeAndVirtualKeysReachTheFocusedEditControl) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    // A character beyond the basic plane goes as its two surrogate units.
    const std::u16string text = u"Hé✓ 42 \U0001F600";
    const auto records = unicode_keys(text);
    EXPECT_EQ(api().send_input(records), records.size());
    EXPECT_TRUE(wait_until([&] { return title_of(target.window()) == "typed:Hé✓ 42 \U0001F600"; }))
        << title_of(target.window());

    // Two Backspaces by virtual-key code take the two surrogate units back.
    const std::vector<InputRecord> back{KeyboardInput{0x08, 0, 0, 0, 0}, KeyboardInput{0x08, 0, keyeventf::key_up, 0, 0},
                                        KeyboardInput{0x08, 0, 0, 0, 0}, KeyboardInput{0x08, 0, keyeventf::key_up, 0, 0}};
    EXPECT_EQ(api().send_input(back), 4u);
    EXPECT_TRUE(wait_until([&] { return title_of(target.window()) == "typed:Hé✓ 42 "; })) << title_of(target.window());
}

TEST(Win32Input, AnAbsoluteClickLandsOnTheAskedPoint) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    // Client points, the corners of the painted area among them: each lands on that very pixel.
    for (const std::pair<int, int>& point : {std::pair{150, 120}, std::pair{20, 290}, std::pair{399, 45},
                                            std::pair{0, 40}, std::pair{1, 41}, std::pair{399, 299}}) {
        ASSERT_TRUE(click_at(win32_test::kTargetLeft + point.first, win32_test::kTargetTop + point.second));
        EXPECT_TRUE(wait_until([&] { return clicked_at(target.window()) == point; }))
            << "asked " << point.first << "," << point.second << ", title " << title_of(target.window());
    }

    // The button sits at client (265, 5) to (385, 35).
    ASSERT_TRUE(click_at(win32_test::kTargetLeft + 320, win32_test::kTargetTop + 20));
    EXPECT_TRUE(wait_until([&] { return title_of(target.window()) == "button"; })) << title_of(target.window());
}

// Another program's always-on-top window over the target: the pixel just beside its bottom-right
// corner is the target's (WindowFromPoint says so, as the program checks before it clicks), and
// a click there reaches the target, not the other window. Windows maps an absolute coordinate
// back rounded down, so the documented scale of 65535 would land on the other window's corner.
TEST(Win32Input, AClickBesideAnAlwaysOnTopWindowsCornerDoesNotReachIt) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());
    // Screen 250..449 x 200..349, inside the target's painted area.
    const Rect covered{250, 200, 450, 350};
    TargetWindow cover(covered);
    ASSERT_TRUE(cover.started());
    ASSERT_NE(cover.process_id(), target.process_id());
    auto& os = api();
    ASSERT_TRUE(wait_until([&] { return os.window_from_point({449, 349}) == cover.window(); }));
    EXPECT_EQ(os.get_root_ancestor(os.window_from_point({450, 350})), target.window());

    ASSERT_TRUE(click_at(450, 350));
    const std::pair<int, int> beside{450 - win32_test::kTargetLeft, 350 - win32_test::kTargetTop};
    EXPECT_TRUE(wait_until([&] { return clicked_at(target.window()) == beside; })) << title_of(target.window());
    EXPECT_EQ(title_of(cover.window()), "Kelo test cover");

    // The scale of 65535, truncated, falls a pixel short: (449, 349), the cover's corner.
    const double width = os.get_system_metrics(SystemMetric::cx_screen);
    const double height = os.get_system_metrics(SystemMetric::cy_screen);
    const auto scaled = [&](std::uint32_t flags) {
        return MouseInput{static_cast<std::int32_t>(450 / width * 65535.0),
                          static_cast<std::int32_t>(350 / height * 65535.0), 0, flags | mouseeventf::absolute, 0, 0};
    };
    ASSERT_TRUE(click_with(scaled(mouseeventf::move), scaled(mouseeventf::left_down), scaled(mouseeventf::left_up),
                           POINT{449, 349}));
    const std::pair<int, int> corner{covered.width() - 1, covered.height() - 1};
    EXPECT_TRUE(wait_until([&] { return clicked_at(cover.window()) == corner; })) << title_of(cover.window());
}

// Several monitors (under Xephyr with Xinerama, see the README): on each monitor, clicks land on
// the pixel asked, left of and above the primary too (negative coordinates); the monitor list the
// pointer actions refuse a point by is the system's own answer at every point of the box around
// the monitors, gaps included; and a window wholly in a gap is what WindowFromPoint finds there,
// so only that refusal keeps a click from it. One monitor has no gaps: the test then skips.
TEST(Win32Input, OnSeveralMonitorsClicksLandOnEachAndTheGapsAreTheSystems) {
    auto& os = api();
    const auto monitors = os.enum_display_monitors();
    if (monitors.size() < 2) GTEST_SKIP() << "one monitor: no gaps between monitors";
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    int asked = 0;
    int landed = 0;
    for (const Rect& m : monitors) {
        const Rect moved = target.move_to(Point{m.left + (m.width() - win32_test::kTargetWidth) / 2,
                                                m.top + (m.height() - win32_test::kTargetHeight) / 2});
        ASSERT_TRUE(m.contains(moved.left, moved.top) && m.contains(moved.right - 1, moved.bottom - 1))
            << moved.left << ", " << moved.top << " on " << m.left << ", " << m.top;
        for (const std::pair<int, int>& point : {std::pair{150, 120}, std::pair{0, 40}, std::pair{399, 299},
                                                std::pair{1, 41}, std::pair{20, 290}}) {
            ++asked;
            ASSERT_TRUE(click_at(moved.left + point.first, moved.top + point.second))
                << "asked " << moved.left + point.first << ", " << moved.top + point.second;
            const bool here = wait_until([&] { return clicked_at(target.window()) == point; });
            EXPECT_TRUE(here) << "asked " << point.first << "," << point.second << " of the window at " << moved.left
                              << ", " << moved.top << ", title " << title_of(target.window());
            landed += here ? 1 : 0;
        }
    }

    // Points no monitor shows, inside the box around the monitors: the system's own answer for
    // each agrees with the monitor list the pointer actions check against.
    const Rect all = win32_test::around(monitors);
    int gap_points = 0;
    for (std::int32_t y = all.top + 7; y < all.bottom; y += all.height() / 9) {
        for (std::int32_t x = all.left + 5; x < all.right; x += all.width() / 9) {
            const bool listed = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) { return m.contains(x, y); });
            EXPECT_EQ(MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONULL) != nullptr, listed) << x << ", " << y;
            gap_points += listed ? 0 : 1;
        }
    }
    EXPECT_GT(gap_points, 0);

    // A window wholly in a gap is the window at a point inside it, as the covering check reads it:
    // that check alone would let a click there through.
    if (const auto place = win32_test::place_on_no_monitor(monitors)) {
        const Rect moved = target.move_to(*place);
        ASSERT_FALSE(std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
            return m.contains(moved.left + 150, moved.top + 120);
        }));
        EXPECT_EQ(os.get_root_ancestor(os.window_from_point({moved.left + 150, moved.top + 120})), target.window());
    }
    std::printf("%zu monitors: %d of %d clicks landed on the pixel asked; %d sampled points on no monitor\n",
                monitors.size(), landed, asked, gap_points);
}

TEST(Win32Input, ScreenMetricsDescribeTheDisplay) {
    auto& os = api();
    EXPECT_GT(os.get_system_metrics(SystemMetric::cx_screen), win32_test::kTargetLeft + win32_test::kTargetWidth);
    EXPECT_GT(os.get_system_metrics(SystemMetric::cy_screen), win32_test::kTargetTop + win32_test::kTargetHeight);
    EXPECT_GE(os.get_system_metrics(SystemMetric::cx_virtual_screen), os.get_system_metrics(SystemMetric::cx_screen));
    EXPECT_EQ(os.get_system_metrics(static_cast<SystemMetric>(12345)), 0);
    EXPECT_EQ(os.send_input({}), 0u);
}

}  // namespace
}  // namespace kelo::platform
