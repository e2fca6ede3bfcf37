// GDI capture on the real system: the target's client area and the screen under it, copied
// with BitBlt and read with GetDIBits, hold the colours the target painted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

// Moving the target across the screen's edge is not a call the seam makes.
#include <windows.h>

#include "capture/shown_part.hpp"
#include "platform/api.hpp"
#include "platform_win32/target.hpp"

namespace kelo::platform {
namespace {

using win32_test::TargetWindow;

using Bgr = std::array<std::uint8_t, 3>;
constexpr Bgr kRed{40, 30, 200};
constexpr Bgr kBlue{220, 60, 20};
constexpr Bgr kGreen{70, 180, 30};

struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t lines = 0;
    std::vector<std::uint8_t> bits;

    Bgr at(std::int32_t x, std::int32_t y) const {
        const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
        return Bgr{bits[i], bits[i + 1], bits[i + 2]};
    }
};

// The capture's GDI sequence, releasing everything in the order the capture does: width x height
// pixels from (x, y) of the source, at `to` of a picture of `size` (by default the size copied).
Picture copy(Hwnd window, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, Point to = {},
             std::optional<Rect> size = std::nullopt) {
    auto& os = api();
    const std::int32_t copied_width = width;
    const std::int32_t copied_height = height;
    if (size) {
        width = size->width();
        height = size->height();
    }
    Picture picture{width, height, 0, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0)};
    const Hdc source = os.get_dc(window);
    EXPECT_NE(source, 0u);
    const Hdc memory = os.create_compatible_dc(source);
    EXPECT_NE(memory, 0u);
    const Hbitmap bitmap = os.create_compatible_bitmap(source, width, height);
    EXPECT_NE(bitmap, 0u);
    const Hgdiobj previous = os.select_object(memory, bitmap);
    EXPECT_NE(previous, 0u);
    EXPECT_TRUE(os.bit_blt(memory, to.x, to.y, copied_width, copied_height, source, x, y, kSrcCopy));
    BitmapInfoHeader info;
    info.width = width;
    info.height = -height;
    info.planes = 1;
    info.bit_count = 32;
    info.compression = kBiRgb;
    picture.lines = os.get_di_bits(memory, bitmap, 0, static_cast<std::uint32_t>(height), picture.bits.data(), info,
                                   kDibRgbColors);
    EXPECT_EQ(os.select_object(memory, previous), bitmap);
    EXPECT_TRUE(os.delete_object(bitmap));
    EXPECT_TRUE(os.delete_dc(memory));
    EXPECT_EQ(os.release_dc(window, source), 1);
    return picture;
}

TEST(Win32Gdi, AWindowCaptureHoldsThePaintedColoursTopRowFirst) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    Picture picture;
    // The first paint may still be on its way.
    EXPECT_TRUE(win32_test::wait_until([&] {
        picture = copy(target.window(), 0, 0, win32_test::kTargetWidth, win32_test::kTargetHeight);
        return picture.at(200, 270) == kGreen;
    }));
    EXPECT_EQ(picture.lines, win32_test::kTargetHeight);
    EXPECT_EQ(picture.at(50, 100), kRed);
    EXPECT_EQ(picture.at(199, 239), kRed);
    EXPECT_EQ(picture.at(200, 100), kBlue);
    EXPECT_EQ(picture.at(399, 41), kBlue);
    EXPECT_EQ(picture.at(0, 299), kGreen);
}

TEST(Win32Gdi, AScreenCaptureShowsTheWindowWhereItStands) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    const std::int32_t left = win32_test::kTargetLeft;
    const std::int32_t top = win32_test::kTargetTop;
    Picture picture;
    EXPECT_TRUE(win32_test::wait_until([&] {
        picture = copy(kNoWindow, left, top, win32_test::kTargetWidth, win32_test::kTargetHeight);
        return picture.at(200, 270) == kGreen;
    }));
    EXPECT_EQ(picture.at(50, 100), kRed);
    EXPECT_EQ(picture.at(300, 100), kBlue);
}

// A window across the screen's left and top edges: what the monitors show of it is its lower
// right part, and the copy from the screen at those coordinates holds the window's own colours,
// shifted by what lies off the screen (a window capture's region, as the capture cuts it).
TEST(Win32Gdi, AWindowAcrossTheScreensEdgeIsCopiedAsTheMonitorsShowIt) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());
    auto& os = api();
    // Wine scales a move made from another process when the scale changed after its desktop
    // started (by 1.5 either way between 96 and 144 DPI), so the place it lands is read back
    // rather than assumed; the place asked lands within the bounds below either way.
    ASSERT_TRUE(SetWindowPos(reinterpret_cast<HWND>(target.window()), nullptr, -120, -90, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    Rect moved;
    EXPECT_TRUE(win32_test::wait_until([&] {
        moved = os.get_window_rect(target.window()).value_or(Rect{});
        return moved.left < 0;
    }));
    // Off by less than the red part (columns below 200, rows 40 to 239) on both sides.
    const std::int32_t off_x = -moved.left;
    const std::int32_t off_y = -moved.top;
    ASSERT_TRUE(off_x > 0 && off_x < 200 && off_y >= 40 && off_y < 240)
        << moved.left << ", " << moved.top << ", " << moved.right << ", " << moved.bottom;
    ASSERT_EQ(moved.width(), win32_test::kTargetWidth);
    ASSERT_EQ(moved.height(), win32_test::kTargetHeight);

    const auto monitors = os.enum_display_monitors();
    const Rect primary{0, 0, os.get_system_metrics(SystemMetric::cx_screen), os.get_system_metrics(SystemMetric::cy_screen)};
    EXPECT_NE(std::find(monitors.begin(), monitors.end(), primary), monitors.end());
    // A monitor left of or above the primary would show more of the window.
    if (monitors.size() != 1) GTEST_SKIP() << "the window's part is that of one screen";
    const auto part = capture::detail::shown_part(moved, monitors);
    ASSERT_TRUE(part);
    ASSERT_EQ(*part, (Rect{0, 0, moved.right, moved.bottom}));

    // Picture (x, y) is the window's (x + off_x, y + off_y): red left of its column 200 above
    // its row 240, blue right of it, green below.
    const std::int32_t width = part->width();
    const std::int32_t height = part->height();
    Picture picture;
    EXPECT_TRUE(win32_test::wait_until([&] {
        picture = copy(kNoWindow, part->left, part->top, width, height);
        return picture.at(0, 0) == kRed && picture.at(width - 1, height - 1) == kGreen;
    }));
    EXPECT_EQ(picture.lines, height);
    EXPECT_EQ(picture.at(0, 0), kRed);
    EXPECT_EQ(picture.at(199 - off_x, 239 - off_y), kRed);
    EXPECT_EQ(picture.at(200 - off_x, 0), kBlue);
    EXPECT_EQ(picture.at(width - 1, 239 - off_y), kBlue);
    EXPECT_EQ(picture.at(0, 240 - off_y), kGreen);
    EXPECT_EQ(picture.at(width - 1, height - 1), kGreen);

    // The window's own picture, as capture_window takes it: the client area at its full size,
    // copied from the screen at its coordinates (the box the monitors show of it, at its place in
    // the picture), black wherever no monitor shows it. Through the window's DC Wine leaves a
    // band of black as wide again as the part off the screen, where the window is seen.
    const auto client = os.get_client_rect(target.window());
    ASSERT_TRUE(client);
    ASSERT_EQ(*client, (Rect{0, 0, win32_test::kTargetWidth, win32_test::kTargetHeight}));
    const auto origin = os.client_to_screen(target.window(), Point{0, 0});
    ASSERT_TRUE(origin);
    ASSERT_EQ(*origin, (Point{moved.left, moved.top}));  // a popup: its client area is the window
    const Rect area{origin->x, origin->y, origin->x + client->width(), origin->y + client->height()};
    const auto box = capture::detail::shown_part(area, monitors);
    ASSERT_TRUE(box);
    const Point to{box->left - origin->x, box->top - origin->y};
    // The window's pixel (x, y) as the screen shows it.
    const auto expected = [&](std::int32_t x, std::int32_t y) {
        if (x < off_x || y < off_y) return Bgr{0, 0, 0};
        if (y >= 240) return kGreen;
        return x < 200 ? kRed : kBlue;
    };
    Picture window;
    EXPECT_TRUE(win32_test::wait_until([&] {
        window = copy(kNoWindow, box->left, box->top, box->width(), box->height(), to, *client);
        capture::detail::black_where_unshown(window.bits.data(), window.width, window.height, *origin, monitors);
        return window.at(off_x, off_y) == kRed && window.at(window.width - 1, window.height - 1) == kGreen;
    }));
    EXPECT_EQ(window.lines, win32_test::kTargetHeight);
    std::int32_t wrong = 0;
    for (std::int32_t y = 0; y < window.height; ++y) {
        for (std::int32_t x = 0; x < window.width; ++x) {
            if (window.at(x, y) != expected(x, y)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << window.width * window.height;
}

// The colour the target paints at its client pixel (x, y); nothing in the rows of its controls.
std::optional<Bgr> painted(std::int32_t x, std::int32_t y) {
    if (y < 40) return std::nullopt;
    if (y >= 240) return kGreen;
    return x < 200 ? kRed : kBlue;
}

bool shown(std::span<const Rect> monitors, std::int32_t x, std::int32_t y) {
    return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& monitor) { return monitor.contains(x, y); });
}

struct Tally {
    std::int64_t checked = 0;
    std::int64_t wrong = 0;
};

// How many pixels of `picture`, its top-left pixel at `origin` of the screen, were checked and how
// many were wrong, with the target's client area at `client`: black where no monitor shows the
// place, the painted colour where one does (the target stands in front of every other window).
Tally tally(const Picture& picture, Point origin, Point client, std::span<const Rect> monitors) {
    Tally out;
    for (std::int32_t y = 0; y < picture.height; ++y) {
        for (std::int32_t x = 0; x < picture.width; ++x) {
            const std::int32_t screen_x = origin.x + x;
            const std::int32_t screen_y = origin.y + y;
            std::optional<Bgr> expected = Bgr{0, 0, 0};
            if (shown(monitors, screen_x, screen_y)) expected = painted(screen_x - client.x, screen_y - client.y);
            if (!expected) continue;
            ++out.checked;
            if (picture.at(x, y) != *expected) ++out.wrong;
        }
    }
    return out;
}

// Several monitors (under Xephyr with Xinerama, see the README): the target moved across each
// edge of each monitor, into the gaps between monitors of other sizes and off the virtual screen's
// left and top edges, is copied as the captures copy it. The region (the box the monitors show of
// the window) and the window's picture (its client area at its full size) hold the painted
// colours wherever a monitor shows the window and black everywhere else; a window wholly where no
// monitor is has no part to copy. One monitor has no gaps: the test then skips.
TEST(Win32Gdi, OnSeveralMonitorsCopiesHoldWhatTheMonitorsShowAndBlackBetweenThem) {
    auto& os = api();
    const auto monitors = os.enum_display_monitors();
    if (monitors.size() < 2) GTEST_SKIP() << "one monitor: no gaps between monitors to copy across";
    TargetWindow target;
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.bring_to_front());

    std::vector<Point> places;
    for (const Rect& m : monitors) {
        places.insert(places.end(), {Point{m.left - 150, m.top + 60}, Point{m.left + 60, m.top - 120},
                                     Point{m.right - 250, m.top + 60}, Point{m.left + 60, m.bottom - 180}});
    }
    Tally region_total;
    Tally window_total;
    std::int64_t unshown_total = 0;
    std::int64_t unshown_not_black = 0;  // as the screen's DC answers there, before the blackening
    int across = 0;
    for (const Point place : places) {
        const Rect moved = target.move_to(place);
        ASSERT_EQ(moved.width(), win32_test::kTargetWidth);
        ASSERT_EQ(moved.height(), win32_test::kTargetHeight);
        const auto part = capture::detail::shown_part(moved, monitors);
        std::int64_t unshown = 0;
        for (std::int32_t y = moved.top; y < moved.bottom; ++y) {
            for (std::int32_t x = moved.left; x < moved.right; ++x) unshown += shown(monitors, x, y) ? 0 : 1;
        }
        if (!part || unshown == 0) continue;
        ++across;
        unshown_total += unshown;
        const Point client{moved.left, moved.top};  // a popup: its client area is the window
        const Point to{part->left - client.x, part->top - client.y};
        const Rect size{0, 0, moved.width(), moved.height()};
        Picture region;
        Picture window;
        Tally region_tally;
        Tally window_tally;
        // The paint after the move may still be on its way.
        win32_test::wait_until([&] {
            region = copy(kNoWindow, part->left, part->top, part->width(), part->height());
            window = copy(kNoWindow, part->left, part->top, part->width(), part->height(), to, size);
            capture::detail::black_where_unshown(region.bits.data(), region.width, region.height,
                                                 Point{part->left, part->top}, monitors);
            capture::detail::black_where_unshown(window.bits.data(), window.width, window.height, client, monitors);
            region_tally = tally(region, Point{part->left, part->top}, client, monitors);
            window_tally = tally(window, client, client, monitors);
            return region_tally.wrong == 0 && window_tally.wrong == 0;
        }, std::chrono::seconds(5));
        EXPECT_EQ(region_tally.wrong, 0) << "region of the window at " << moved.left << ", " << moved.top;
        EXPECT_EQ(window_tally.wrong, 0) << "picture of the window at " << moved.left << ", " << moved.top;
        region_total.checked += region_tally.checked;
        region_total.wrong += region_tally.wrong;
        window_total.checked += window_tally.checked;
        window_total.wrong += window_tally.wrong;
        const Picture raw = copy(kNoWindow, part->left, part->top, part->width(), part->height(), to, size);
        for (std::int32_t y = 0; y < raw.height; ++y) {
            for (std::int32_t x = 0; x < raw.width; ++x) {
                if (!shown(monitors, client.x + x, client.y + y) && raw.at(x, y) != Bgr{0, 0, 0}) ++unshown_not_black;
            }
        }
    }
    // Every monitor of a layout with gaps has an edge the window can stand across.
    EXPECT_GT(across, 0);

    // A place wholly where no monitor is, inside the box around them all.
    const auto gap = win32_test::place_on_no_monitor(monitors);
    int in_gap = 0;
    if (gap) {
        const Rect moved = target.move_to(*gap);
        EXPECT_EQ(os.get_window_rect(target.window()).value_or(Rect{}), moved);
        EXPECT_FALSE(capture::detail::shown_part(moved, monitors));  // nothing to copy: refused
        in_gap = 1;
    }
    std::printf("%zu monitors:", monitors.size());
    for (const Rect& m : monitors) std::printf(" (%d, %d, %d, %d)", m.left, m.top, m.right, m.bottom);
    std::printf("\n%d places across edges and gaps; region %lld pixels checked, %lld wrong; window %lld checked, "
                "%lld wrong; %lld pixels on no monitor, %lld of them not black before the blackening; %d places "
                "wholly in a gap\n",
                across, static_cast<long long>(region_total.checked), static_cast<long long>(region_total.wrong),
                static_cast<long long>(window_total.checked), static_cast<long long>(window_total.wrong),
                static_cast<long long>(unshown_total), static_cast<long long>(unshown_not_black), in_gap);
}

TEST(Win32Gdi, FailedCallsAnswerWithZero) {
    auto& os = api();
    EXPECT_EQ(os.create_compatible_bitmap(0x12345678, 10, 10), 0u);
    EXPECT_EQ(os.select_object(0x12345678, 0x9abcdef0), 0u);
    EXPECT_FALSE(os.delete_dc(0x12345678));
    BitmapInfoHeader info;
    std::vector<std::uint8_t> bits(16, 7);
    EXPECT_EQ(os.get_di_bits(0x12345678, 0x9abcdef0, 0, 1, bits.data(), info, kDibRgbColors), 0);
    EXPECT_EQ(bits, std::vector<std::uint8_t>(16, 7));
}

}  // namespace
}  // namespace kelo::platform
