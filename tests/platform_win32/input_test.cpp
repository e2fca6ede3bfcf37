// SendInput on the real system: Unicode and virtual-key events typed into the target's edit
// control, and absolute mouse clicks landing on the asked points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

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
    const double width = os.get_system_metrics(SystemMetric::cx_screen);
    const double height = os.get_system_metrics(SystemMetric::cy_screen);
    return MouseInput{static_cast<std::int32_t>(x / width * 65535.0), static_cast<std::int32_t>(y / height * 65535.0),
                      0, flags | mouseeventf::absolute, 0, 0};
}

bool click_at(std::int32_t x, std::int32_t y) {
    std::vector<InputRecord> move{absolute(x, y, mouseeventf::move)};
    if (api().send_input(move) != 1) return false;
    std::vector<InputRecord> click{absolute(x, y, mouseeventf::left_down), absolute(x, y, mouseeventf::left_up)};
    return api().send_input(click) == 2;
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

    struct Case {
        std::int32_t x;
        std::int32_t y;
    };
    for (const Case point : {Case{150, 120}, Case{20, 290}, Case{399, 45}}) {
        ASSERT_TRUE(click_at(win32_test::kTargetLeft + point.x, win32_test::kTargetTop + point.y));
        int got_x = -1;
        int got_y = -1;
        EXPECT_TRUE(wait_until([&] {
            return std::sscanf(title_of(target.window()).c_str(), "click:%d,%d", &got_x, &got_y) == 2 &&
                   std::abs(got_x - point.x) <= 1 && std::abs(got_y - point.y) <= 1;
        })) << "asked " << point.x << "," << point.y << ", title " << title_of(target.window());
    }

    // The button sits at client (265, 5) to (385, 35).
    ASSERT_TRUE(click_at(win32_test::kTargetLeft + 320, win32_test::kTargetTop + 20));
    EXPECT_TRUE(wait_until([&] { return title_of(target.window()) == "button"; })) << title_of(target.window());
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
