// The window captures of src/capture/ on the real system: a mirrored (right-to-left) window's
// picture is its own client area, and a hidden window has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capture/screenshot.hpp"
#include "platform/api.hpp"
#include "platform_win32/target.hpp"

namespace kelo::platform {
namespace {

using capture::screenshot::RgbaImage;
using capture::screenshot::capture_window;
using capture::screenshot::capture_window_region;
using win32_test::TargetWindow;

// How many pixels of the picture hold the colour (blue, green, red).
std::int64_t pixels_of(const RgbaImage& image, const std::array<std::uint8_t, 3>& bgr) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        count += image.pixels[i] == bgr[2] && image.pixels[i + 1] == bgr[1] && image.pixels[i + 2] == bgr[0];
    }
    return count;
}

template <class T>
std::string outcome(const capture::screenshot::CaptureResult<T>& result) {
    return result ? std::string("ok") : result.error().display();
}

// A mirrored window with another program's window just right of it: ClientToScreen of its client
// (0, 0) is the client area's right edge, and its picture holds its own colour in every pixel
// (copied from that edge rightwards it would be the other window's and the bare desktop's).
TEST(Win32Capture, AMirroredWindowsPictureIsItsOwnClientArea) {
    auto& os = api();
    const Rect place{200, 150, 800, 550};
    TargetWindow neighbour(Rect{place.right, place.top, place.right + 400, place.bottom});
    ASSERT_TRUE(neighbour.started());
    TargetWindow mirrored(TargetWindow::Mirrored{}, place);
    ASSERT_TRUE(mirrored.started());
    ASSERT_TRUE(mirrored.bring_to_front());

    const auto client = os.get_client_rect(mirrored.window());
    const auto frame = os.get_window_rect(mirrored.window());
    ASSERT_TRUE(client && frame);
    ASSERT_GT(client->width(), 0);
    ASSERT_GT(client->height(), 0);
    ASSERT_LT(client->width(), frame->width());  // a frame around it: the client area is inside
    const auto origin = os.client_to_screen(mirrored.window(), Point{0, 0});
    ASSERT_TRUE(origin);
    EXPECT_GT(origin->x, frame->left + frame->width() / 2) << "the system does not mirror client coordinates";

    const std::int64_t area = std::int64_t{client->width()} * client->height();
    std::int64_t own = 0;
    std::string failed;
    // The first paint may still be on its way.
    EXPECT_TRUE(win32_test::wait_until([&] {
        auto shot = capture_window(mirrored.window());
        failed = outcome(shot);
        if (!shot) return false;
        own = pixels_of(shot->image, win32_test::kMirroredColour);
        return own == area;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(failed, "ok");
    EXPECT_EQ(own, area) << "of " << client->width() << " x " << client->height() << " at " << origin->x << ", "
                         << origin->y;
}

// Several monitors (see the README): the mirrored window moved across the left and right edges of
// each monitor holds its own colour wherever a monitor shows its client area and black
// everywhere else. One monitor: the test skips.
TEST(Win32Capture, OnSeveralMonitorsAMirroredWindowHoldsItsColourWhereShownAndBlackElsewhere) {
    auto& os = api();
    const auto monitors = os.enum_display_monitors();
    if (monitors.size() < 2) GTEST_SKIP() << "one monitor: no edges between monitors to stand across";
    TargetWindow mirrored(TargetWindow::Mirrored{}, Rect{200, 150, 800, 550});
    ASSERT_TRUE(mirrored.started());
    ASSERT_TRUE(mirrored.bring_to_front());
    const auto client = os.get_client_rect(mirrored.window());
    ASSERT_TRUE(client);
    const std::array<std::uint8_t, 3> black{0, 0, 0};
    std::int64_t checked = 0;
    std::int64_t wrong_total = 0;
    for (const Rect& m : monitors) {
        for (const Point place : {Point{m.left - 150, m.top + 60}, Point{m.right - 450, m.top + 60}}) {
            const Rect frame = mirrored.move_to(place);
            // The frame is as wide on every side but the caption's.
            const std::int32_t border = (frame.width() - client->width()) / 2;
            const Point at{frame.left + border, frame.bottom - border - client->height()};
            std::int64_t wrong = -1;
            std::string failed;
            win32_test::wait_until([&] {
                auto shot = capture_window(mirrored.window());
                failed = outcome(shot);
                if (!shot) return false;
                wrong = 0;
                for (std::int32_t y = 0; y < client->height(); ++y) {
                    for (std::int32_t x = 0; x < client->width(); ++x) {
                        const bool shown = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& monitor) {
                            return monitor.contains(at.x + x, at.y + y);
                        });
                        const auto& expected = shown ? win32_test::kMirroredColour : black;
                        const auto* p = &shot->image.pixels[(static_cast<std::size_t>(y) * shot->image.width +
                                                             static_cast<std::size_t>(x)) * 4];
                        wrong += p[0] != expected[2] || p[1] != expected[1] || p[2] != expected[0];
                    }
                }
                return wrong == 0;
            }, std::chrono::seconds(5));
            EXPECT_EQ(failed, "ok") << "at " << frame.left << ", " << frame.top;
            EXPECT_EQ(wrong, 0) << "at " << frame.left << ", " << frame.top;
            checked += std::int64_t{client->width()} * client->height();
            wrong_total += wrong;
        }
    }
    std::printf("%zu monitors: a mirrored window at %zu places, %lld pixels checked, %lld wrong\n", monitors.size(),
                monitors.size() * 2, static_cast<long long>(checked), static_cast<long long>(wrong_total));
}

// Hidden with SW_HIDE, the target keeps its rectangle and the screen there shows what lies behind
// it: neither capture answers; shown again, its picture holds its painted colours.
TEST(Win32Capture, AHiddenWindowIsRefusedByBothCaptures) {
    auto& os = api();
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());
    os.show_window(target.window(), ShowCommand::hide);
    ASSERT_TRUE(win32_test::wait_until([&] { return !os.is_window_visible(target.window()); }));
    EXPECT_TRUE(os.get_window_rect(target.window()));
    EXPECT_EQ(outcome(capture_window(target.window())), "Screen capture failed: Window is not visible");
    EXPECT_EQ(outcome(capture_window_region(target.window())), "Screen capture failed: Window is not visible");

    os.show_window(target.window(), ShowCommand::show);
    ASSERT_TRUE(target.bring_to_front());
    const std::array<std::uint8_t, 3> red{40, 30, 200};  // the target's left half, blue, green, red
    EXPECT_TRUE(win32_test::wait_until([&] {
        auto shot = capture_window(target.window());
        return shot && pixels_of(shot->image, red) == std::int64_t{200} * 200;
    }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kelo::platform
