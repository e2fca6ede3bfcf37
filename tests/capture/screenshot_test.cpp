// Screen and window capture on the simulated desktop: what the pictures show, the window
// descriptions, and the release of every GDI object, in order, on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "capture/screenshot.hpp"
#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::capture::screenshot {
namespace {

using sim::desktop::GdiCall;
using sim::desktop::Rgb;
using sim::desktop::ScopedDesktop;
using testing::pixel;
using Bytes = std::vector<std::uint8_t>;

constexpr Rgb kFill{200, 10, 30};

ScopedDesktop small_desktop() { return ScopedDesktop({.screen_width = 200, .screen_height = 150}); }

std::string display(const error::AgentError& e) { return e.display(); }
// A capture's error text, or "ok".
template <class T>
std::string outcome(const CaptureResult<T>& result) { return result ? std::string("ok") : display(result.error()); }

const char* name_of(GdiCall call) {
    switch (call) {
        case GdiCall::get_dc: return "get_dc";
        case GdiCall::get_window_dc: return "get_window_dc";
        case GdiCall::release_dc: return "release_dc";
        case GdiCall::create_compatible_dc: return "create_compatible_dc";
        case GdiCall::create_compatible_bitmap: return "create_compatible_bitmap";
        case GdiCall::select_object: return "select_object";
        case GdiCall::bit_blt: return "bit_blt";
        case GdiCall::get_di_bits: return "get_di_bits";
        case GdiCall::delete_object: return "delete_object";
        case GdiCall::delete_dc: return "delete_dc";
    }
    return "?";
}

std::vector<std::string> calls(const std::vector<sim::desktop::GdiEntry>& journal) {
    std::vector<std::string> out;
    for (const auto& e : journal) out.push_back(std::string(name_of(e.call)) + (e.ok ? "" : "!"));
    return out;
}

// A picture against the screen it was taken from, its top-left pixel standing at `origin`: each
// pixel must be the screen's own where a monitor shows it and black elsewhere (where the
// simulated screen, like the X server's, answers with whatever was drawn there, never black).
struct Compared {
    std::size_t wrong = 0;
    std::size_t unshown = 0;  // pixels on no monitor
};
Compared compare_with_screen(const ScopedDesktop& sim, const RgbaImage& image, platform::Point origin) {
    const auto monitors = platform::api().enum_display_monitors();
    Compared compared;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::int32_t sx = origin.x + static_cast<std::int32_t>(x);
            const std::int32_t sy = origin.y + static_cast<std::int32_t>(y);
            const bool shown = std::any_of(monitors.begin(), monitors.end(),
                                           [&](const platform::Rect& m) { return m.contains(sx, sy); });
            const Rgb expected = shown ? sim->pixel(sx, sy) : Rgb{};
            if (!shown) {
                ++compared.unshown;
                EXPECT_NE(sim->pixel(sx, sy), Rgb{});  // so that a copy of it would show
            }
            if (pixel(image, x, y) != Bytes{expected.r, expected.g, expected.b, 255}) ++compared.wrong;
        }
    }
    return compared;
}

TEST(CaptureScreen, PaintsTheDesktopInZOrderWithOpaquePixels) {
    auto sim = small_desktop();
    sim->add_window({.title = "Back", .rect = {20, 10, 120, 110}, .fill = kFill});
    sim->add_window({.title = "Front", .rect = {100, 60, 180, 140}, .fill = Rgb{1, 2, 3}});
    auto image = capture_screen();
    ASSERT_TRUE(image) << display(image.error());
    EXPECT_EQ(image->width, 200u);
    EXPECT_EQ(image->height, 150u);
    EXPECT_EQ(pixel(*image, 5, 5), (Bytes{0, 99, 177, 255}));     // the background
    EXPECT_EQ(pixel(*image, 22, 20), (Bytes{0, 120, 215, 255}));  // Back's frame
    EXPECT_EQ(pixel(*image, 50, 60), (Bytes{200, 10, 30, 255}));  // Back's client area
    EXPECT_EQ(pixel(*image, 110, 100), (Bytes{1, 2, 3, 255}));    // Front covers Back
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255) << i;
}

TEST(CaptureScreen, RefusesBadAndOversizedScreensBeforeAnyGdiCall) {
    {
        ScopedDesktop sim({.screen_width = 0, .screen_height = 100});
        EXPECT_EQ(display(capture_screen().error()), "Screen capture failed: Invalid screen dimensions");
        EXPECT_TRUE(sim->gdi_journal().empty());
    }
    {
        ScopedDesktop sim({.screen_width = 50000, .screen_height = 50000});
        EXPECT_EQ(display(capture_screen().error()), "Screen capture failed: Failed to create image buffer");
        EXPECT_TRUE(sim->gdi_journal().empty());
    }
}

TEST(GdiCopy, ReleasesEveryObjectInOrderOnEveryPath) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<GdiCall> failing;
        const char* message;
        Calls journal;
    };
    const Case cases[] = {
        {"success", std::nullopt, "",
         {"get_dc", "create_compatible_dc", "create_compatible_bitmap", "select_object", "bit_blt", "get_di_bits",
          "select_object", "delete_object", "delete_dc", "release_dc"}},
        {"no_screen_dc", GdiCall::get_dc, "Failed to get screen DC", {"get_dc!"}},
        {"no_memory_dc", GdiCall::create_compatible_dc, "Failed to create compatible DC",
         {"get_dc", "create_compatible_dc!", "release_dc"}},
        {"no_bitmap", GdiCall::create_compatible_bitmap, "Failed to create bitmap",
         {"get_dc", "create_compatible_dc", "create_compatible_bitmap!", "delete_dc", "release_dc"}},
        {"bitmap_not_selected", GdiCall::select_object, "BitBlt failed",
         {"get_dc", "create_compatible_dc", "create_compatible_bitmap", "select_object!", "delete_object", "delete_dc",
          "release_dc"}},
        {"bitblt_fails", GdiCall::bit_blt, "BitBlt failed",
         {"get_dc", "create_compatible_dc", "create_compatible_bitmap", "select_object", "bit_blt!", "select_object",
          "delete_object", "delete_dc", "release_dc"}},
        {"pixel_read_fails", GdiCall::get_di_bits, "GetDIBits failed",
         {"get_dc", "create_compatible_dc", "create_compatible_bitmap", "select_object", "bit_blt", "get_di_bits!",
          "select_object", "delete_object", "delete_dc", "release_dc"}},
    };
    for (const auto& c : cases) {
        auto sim = small_desktop();
        if (c.failing) sim->fail_gdi(*c.failing);
        auto image = capture_screen();
        EXPECT_EQ(image ? std::string() : display(image.error()),
                  *c.message ? std::string("Screen capture failed: ") + c.message : std::string())
            << c.name;
        const auto journal = sim->gdi_journal();
        EXPECT_EQ(calls(journal), c.journal) << c.name;
        EXPECT_EQ(sim->live_gdi_objects(), 0u) << c.name;
        if (journal.size() < 5) continue;
        // The objects released are the ones made: previous selected back, bitmap, memory DC, screen DC.
        const auto dc = journal[0].handle, memory = journal[1].handle, bitmap = journal[2].handle;
        const auto n = journal.size();
        EXPECT_EQ(journal[n - 1].handle, dc) << c.name;
        EXPECT_EQ(journal[n - 2].handle, memory) << c.name;
        EXPECT_EQ(journal[n - 3].handle, bitmap) << c.name;
    }
}

// A capturer keeps its memory DC and bitmap from one capture to the next (only the screen DC
// is taken and given back each time), shows what the screen shows now, and releases what it
// kept when it goes or when a capture fails.
TEST(ScreenCapturer, KeepsItsObjectsAcrossCapturesAndReleasesThem) {
    using Calls = std::vector<std::string>;
    auto sim = small_desktop();
    sim->add_window({.title = "Back", .rect = {20, 10, 120, 110}, .fill = kFill});
    {
        ScreenCapturer capturer;
        auto first = capturer.capture();
        ASSERT_TRUE(first) << display(first.error());
        const Bytes first_pixels = (*first)->pixels;
        sim->add_window({.title = "Front", .rect = {100, 60, 180, 140}, .fill = Rgb{1, 2, 3}});
        auto second = capturer.capture();
        ASSERT_TRUE(second) << display(second.error());
        EXPECT_NE((*second)->pixels, first_pixels);
        auto fresh = capture_screen();
        ASSERT_TRUE(fresh);
        EXPECT_EQ((*second)->width, fresh->width);
        EXPECT_EQ((*second)->height, fresh->height);
        EXPECT_EQ((*second)->pixels, fresh->pixels);
        auto png = capturer.capture_png_base64();
        ASSERT_TRUE(png);
        EXPECT_EQ(*png, *encode_png_base64(*fresh));
        EXPECT_EQ(sim->live_gdi_objects(), 2u);  // the memory DC and its bitmap
        auto journal = calls(sim->gdi_journal());
        journal.resize(11);
        EXPECT_EQ(journal, (Calls{"get_dc", "create_compatible_dc", "create_compatible_bitmap", "select_object", "bit_blt",
                                  "get_di_bits", "release_dc", "get_dc", "bit_blt", "get_di_bits", "release_dc"}));
    }
    EXPECT_EQ(sim->live_gdi_objects(), 0u);

    // A failed capture keeps nothing; the next one makes its objects anew.
    ScreenCapturer capturer;
    ASSERT_TRUE(capturer.capture());
    sim->fail_gdi(GdiCall::get_di_bits);
    auto failed = capturer.capture();
    ASSERT_FALSE(failed);
    EXPECT_EQ(display(failed.error()), "Screen capture failed: GetDIBits failed");
    EXPECT_EQ(sim->live_gdi_objects(), 0u);
    sim->fail_gdi(GdiCall::get_di_bits, false);
    ASSERT_TRUE(capturer.capture());
    EXPECT_EQ(sim->live_gdi_objects(), 2u);
}

TEST(CaptureWindow, ShowsTheClientAreaAsTheScreenShowsIt) {
    auto sim = small_desktop();
    const auto w = sim->add_window({.title = "Chart", .class_name = "ChartClass", .process_id = 77,
                                    .rect = {20, 10, 120, 110}, .fill = kFill});
    sim->root(w).add("pane", "Mark").set_rect({38, 51, 48, 61}).set_fill(Rgb{9, 8, 7});
    // Copied from the screen: a window in front shows where it covers the client area.
    sim->add_window({.title = "Cover", .rect = {90, 80, 200, 150}, .frame = {0, 0, 0, 0}, .fill = Rgb{1, 2, 3}});
    auto shot = capture_window(w);
    ASSERT_TRUE(shot) << display(shot.error());
    EXPECT_EQ(shot->image.width, 84u);  // the frame is 8 + 8 wide and 31 + 8 high
    EXPECT_EQ(shot->image.height, 61u);
    EXPECT_EQ(pixel(shot->image, 0, 0), (Bytes{200, 10, 30, 255}));
    EXPECT_EQ(pixel(shot->image, 10, 10), (Bytes{9, 8, 7, 255}));
    EXPECT_EQ(pixel(shot->image, 83, 60), (Bytes{1, 2, 3, 255}));
    EXPECT_EQ(shot->info.to_json().dump(),
              fmt::format(R"({{"hwnd":{},"title":"Chart","class_name":"ChartClass","rect":{{"x":0,"y":0,"width":84,"height":61}},"process_id":77}})",
                          w));
    EXPECT_EQ(sim->live_gdi_objects(), 0u);

    sim->fail_gdi(GdiCall::get_dc);
    EXPECT_EQ(display(capture_window(w).error()), "Screen capture failed: Failed to get screen DC");
}

TEST(CaptureWindow, MinimisedWindowsAndNonWindowsFail) {
    auto sim = small_desktop();
    const auto w = sim->add_window({.title = "Small", .minimized = true});
    EXPECT_EQ(display(capture_window(w).error()), "Screen capture failed: Invalid window dimensions");
    // Its rectangle is parked at (-32000, -32000): the region is not the screen's corner either.
    ASSERT_EQ(platform::api().get_window_rect(w)->left, -32000);
    EXPECT_EQ(display(capture_window_region(w).error()), "Screen capture failed: Invalid window dimensions");
    EXPECT_EQ(display(capture_window(0).error()), "Screen capture failed: Invalid window handle. (0x80070578)");
    EXPECT_EQ(display(window_info(0x4321).error()), "Screen capture failed: Invalid window handle. (0x80070578)");
    EXPECT_TRUE(sim->gdi_journal().empty());
}

// Beside the 200 x 150 primary: a monitor to its left, lower down, and a shorter one to its
// right, so that below the right one lies a place no monitor shows.
const std::vector<platform::Rect> kSideMonitors{{-120, 30, 0, 130}, {200, 0, 360, 100}};
constexpr Rgb kLeftNeighbour{11, 22, 33};
constexpr Rgb kRightNeighbour{44, 55, 66};

// The window's picture is the screen over exactly the part of its rectangle that the monitors
// show: its size, and every pixel compared with the screen's own at that place. Windows of other
// colours stand on every side, so that a cut from anywhere else shows.
TEST(CaptureWindowRegion, CopiesWhatTheMonitorsShowOfTheWindowRectangle) {
    const Bytes frame{0, 120, 215, 255};
    const Bytes fill{200, 10, 30, 255};
    const Bytes black{0, 0, 0, 255};
    struct Spot {
        std::uint32_t x, y;
        Bytes colour;
    };
    struct Case {
        const char* name;
        std::vector<platform::Rect> others;  // monitors beside the primary
        platform::Rect rect;
        bool maximized;
        platform::Rect expected;  // in screen coordinates
        std::vector<Spot> spots;  // in the picture's
    };
    const Case cases[] = {
        {"inside", {}, {20, 10, 120, 110}, false, {20, 10, 120, 110}, {{0, 0, frame}, {50, 50, fill}}},
        // A maximised window's frame hangs 8 pixels over every edge: the picture is the screen.
        {"maximised_on_one_screen", {}, {}, true, {0, 0, 200, 150}, {{0, 0, frame}, {199, 149, fill}}},
        {"past_the_bottom_right", {}, {150, 100, 260, 200}, false, {150, 100, 200, 150}, {{0, 0, frame}, {30, 40, fill}}},
        // Shortened by what lies off the screen, so the picture starts at the window's 51st column
        // (or 41st row), never at its first.
        {"across_the_left_edge", {}, {-50, 40, 100, 120}, false, {0, 40, 100, 120}, {{0, 0, frame}, {0, 40, fill}}},
        {"across_the_top_edge", {}, {30, -40, 130, 80}, false, {30, 0, 130, 80}, {{0, 0, frame}, {50, 30, fill}}},
        {"on_a_monitor_left_of_the_primary", kSideMonitors, {-110, 40, -10, 120}, false, {-110, 40, -10, 120},
         {{0, 0, frame}, {50, 50, fill}}},
        {"on_a_monitor_right_of_the_primary", kSideMonitors, {220, 10, 340, 90}, false, {220, 10, 340, 90},
         {{0, 0, frame}, {60, 40, fill}}},
        {"across_two_monitors", kSideMonitors, {150, 20, 260, 90}, false, {150, 20, 260, 90},
         {{0, 0, frame}, {40, 40, fill}, {70, 40, fill}}},
        // Off the bottom of the shorter monitor: shortened to what it shows.
        {"off_the_bottom_of_a_shorter_monitor", kSideMonitors, {220, 60, 300, 140}, false, {220, 60, 300, 100},
         {{0, 0, frame}, {40, 39, fill}}},
        // Across two monitors of other heights: the place between them is black.
        {"across_into_the_place_no_monitor_shows", kSideMonitors, {170, 60, 240, 140}, false, {170, 60, 240, 140},
         {{10, 40, fill}, {50, 35, fill}, {50, 60, black}}},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim({.screen_width = 200, .screen_height = 150, .other_monitors = c.others});
        // Neighbours just beside the window, on whatever monitor it stands.
        sim->add_window({.title = "Left neighbour", .rect = {c.rect.left - 60, c.rect.top, c.rect.left, c.rect.bottom},
                         .frame = {0, 0, 0, 0}, .fill = kLeftNeighbour});
        sim->add_window({.title = "Right neighbour", .rect = {c.rect.right, c.rect.top - 60, c.rect.right + 60, c.rect.bottom + 60},
                         .frame = {0, 0, 0, 0}, .fill = kRightNeighbour});
        const auto w = sim->add_window({.title = "Win", .rect = c.rect, .maximized = c.maximized, .fill = kFill});
        auto shot = capture_window_region(w);
        ASSERT_TRUE(shot) << c.name << ": " << display(shot.error());
        const auto& image = shot->image;
        EXPECT_EQ(image.width, static_cast<std::uint32_t>(c.expected.width())) << c.name;
        EXPECT_EQ(image.height, static_cast<std::uint32_t>(c.expected.height())) << c.name;
        EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4) << c.name;
        if (image.width != static_cast<std::uint32_t>(c.expected.width()) ||
            image.height != static_cast<std::uint32_t>(c.expected.height())) {
            continue;
        }
        for (const auto& spot : c.spots) {
            EXPECT_EQ(pixel(image, spot.x, spot.y), spot.colour) << c.name << " at " << spot.x << ", " << spot.y;
        }
        EXPECT_EQ(compare_with_screen(sim, image, {c.expected.left, c.expected.top}).wrong, 0u) << c.name;
        EXPECT_EQ(shot->info.title, "Win") << c.name;
        EXPECT_EQ(sim->live_gdi_objects(), 0u) << c.name;
    }
}

// The window's client area at its full size, each pixel what the monitors show there (whatever
// covers the window included) and black where no monitor is: off the screen's left and top
// edges, between monitors of other sizes, and above a monitor left of the primary. Windows of
// other colours lie beside the window, in the places no monitor shows too. A mirrored window
// (right-to-left, whose client (0, 0) maps to the client area's top-right corner) is the same
// area of the screen.
TEST(CaptureWindow, HoldsWhatTheMonitorsShowOfTheClientAreaAndBlackElsewhere) {
    struct Case {
        const char* name;
        std::vector<platform::Rect> others;  // monitors beside the primary
        platform::Rect rect;                 // the window's; its client area is 8, 31, 8, 8 inside
        std::size_t unshown;                 // client pixels on no monitor
    };
    const Case cases[] = {
        {"inside", {}, {20, 10, 120, 110}, 0},
        {"across_the_left_edge", {}, {-50, 40, 100, 120}, 42 * 41},
        {"across_the_top_edge", {}, {30, -60, 130, 80}, 84 * 29},
        {"across_the_top_left_corner", {}, {-40, -50, 100, 100}, 124 * 111 - 92 * 92},
        {"on_a_monitor_left_of_the_primary", kSideMonitors, {-110, 40, -10, 120}, 0},
        {"across_into_the_place_no_monitor_shows", kSideMonitors, {170, 60, 240, 140}, 32 * 32},
        {"across_the_left_monitor_and_above_it", kSideMonitors, {-60, -20, 40, 60}, 52 * 19},
    };
    for (const auto& c : cases) {
        for (const bool mirrored : {false, true}) {
            const std::string name = std::string(c.name) + (mirrored ? " (mirrored)" : "");
            ScopedDesktop sim({.screen_width = 200, .screen_height = 150, .other_monitors = c.others});
            sim->add_window({.title = "Left neighbour", .rect = {c.rect.left - 60, c.rect.top, c.rect.left + 20, c.rect.bottom},
                             .frame = {0, 0, 0, 0}, .fill = kLeftNeighbour});
            const auto w = sim->add_window({.title = "Win", .rect = c.rect, .layout_rtl = mirrored, .fill = kFill});
            sim->add_window({.title = "Right neighbour", .rect = {c.rect.right - 20, c.rect.top - 60, c.rect.right + 60, c.rect.bottom + 60},
                             .frame = {0, 0, 0, 0}, .activate = false, .fill = kRightNeighbour});
            auto shot = capture_window(w);
            ASSERT_TRUE(shot) << name << ": " << display(shot.error());
            const auto& image = shot->image;
            ASSERT_EQ(image.width, static_cast<std::uint32_t>(c.rect.width() - 16)) << name;
            ASSERT_EQ(image.height, static_cast<std::uint32_t>(c.rect.height() - 39)) << name;
            const Compared compared = compare_with_screen(sim, image, {c.rect.left + 8, c.rect.top + 31});
            EXPECT_EQ(compared.wrong, 0u) << name;
            EXPECT_EQ(compared.unshown, c.unshown) << name;
            EXPECT_EQ(sim->live_gdi_objects(), 0u) << name;
        }
    }
}

// A mirrored window with another program's window right of it: its own colour in every pixel of
// its picture (a copy from the client area's right edge rightwards would be the neighbour's).
TEST(CaptureWindow, AMirroredWindowIsCopiedFromItsOwnClientArea) {
    ScopedDesktop sim({.screen_width = 1000, .screen_height = 700});
    sim->add_window({.title = "Right neighbour", .rect = {800, 0, 1000, 700}, .frame = {0, 0, 0, 0},
                     .fill = kRightNeighbour});
    const auto w = sim->add_window(
        {.title = "RTL", .rect = {200, 150, 800, 550}, .frame = {4, 23, 4, 4}, .layout_rtl = true, .fill = kFill});
    ASSERT_EQ(*platform::api().client_to_screen(w, {0, 0}), (platform::Point{796, 173}));
    auto shot = capture_window(w);
    ASSERT_TRUE(shot) << display(shot.error());
    ASSERT_EQ(shot->image.width, 592u);
    ASSERT_EQ(shot->image.height, 373u);
    std::size_t own = 0;
    for (std::uint32_t y = 0; y < shot->image.height; ++y) {
        for (std::uint32_t x = 0; x < shot->image.width; ++x) own += pixel(shot->image, x, y) == Bytes{200, 10, 30, 255};
    }
    EXPECT_EQ(own, std::size_t{592} * 373);
}

// A hidden window (SW_HIDE) in the place of another program's window: the screen there shows
// the other window, so neither capture may answer with it as the hidden window's picture. Both
// are refused before any GDI call; shown again, it is pictured.
TEST(CaptureWindow, AHiddenWindowIsRefusedByBothCaptures) {
    auto sim = small_desktop();
    sim->add_window({.title = "Other patient", .rect = {10, 0, 150, 130}, .fill = Rgb{7, 7, 7}});
    const auto hidden = sim->add_window({.title = "Chart", .rect = {20, 10, 120, 110}, .fill = kFill});
    ASSERT_TRUE(capture_window(hidden));
    platform::api().show_window(hidden, platform::ShowCommand::hide);
    ASSERT_FALSE(platform::api().is_window_visible(hidden));
    ASSERT_EQ(sim->pixel(70, 60), (Rgb{7, 7, 7}));  // what a copy of its place would hold
    const std::size_t gdi_before = sim->gdi_journal().size();
    EXPECT_EQ(outcome(capture_window(hidden)), "Screen capture failed: Window is not visible");
    EXPECT_EQ(outcome(capture_window_region(hidden)), "Screen capture failed: Window is not visible");
    EXPECT_EQ(sim->gdi_journal().size(), gdi_before);
    // Created hidden, never shown: the same.
    const auto never = sim->add_window({.title = "Never shown", .rect = {20, 10, 120, 110}, .visible = false});
    EXPECT_EQ(outcome(capture_window(never)), "Screen capture failed: Window is not visible");
    EXPECT_EQ(outcome(capture_window_region(never)), "Screen capture failed: Window is not visible");

    platform::api().show_window(hidden, platform::ShowCommand::show);
    auto shot = capture_window_region(hidden);
    ASSERT_TRUE(shot) << display(shot.error());
    EXPECT_EQ(pixel(shot->image, 50, 50), (Bytes{200, 10, 30, 255}));
}

// A window hidden, minimised or closed while it is copied: the copy holds what lay behind it, so
// neither capture answers with it, and everything made for the copy is released.
TEST(CaptureWindow, AWindowThatLeavesTheScreenDuringTheCopyIsRefused) {
    struct Case {
        const char* name;
        platform::ShowCommand command;
        bool close;
        const char* text;
    };
    const Case cases[] = {
        {"hidden", platform::ShowCommand::hide, false, "Screen capture failed: Window is not visible"},
        {"minimised", platform::ShowCommand::minimize, false, "Screen capture failed: Invalid window dimensions"},
        {"closed", platform::ShowCommand::hide, true, "Screen capture failed: Window is not visible"},
    };
    for (const Case& c : cases) {
        for (const bool region : {false, true}) {
            const std::string name = std::string(c.name) + (region ? " (region)" : " (client area)");
            auto sim = small_desktop();
            sim->add_window({.title = "Other patient", .rect = {10, 0, 150, 130}, .fill = Rgb{7, 7, 7}});
            const auto w = sim->add_window({.title = "Chart", .rect = {20, 10, 120, 110}, .fill = kFill});
            sim->before_gdi(GdiCall::bit_blt, [&, w] {
                if (c.close) {
                    sim->destroy_window(w);
                } else {
                    platform::api().show_window(w, c.command);
                }
            });
            const std::string answer = region ? outcome(capture_window_region(w)) : outcome(capture_window(w));
            EXPECT_EQ(answer, c.text) << name;
            EXPECT_EQ(calls(sim->gdi_journal()).size(), 10u) << name;  // the copy was made
            EXPECT_EQ(sim->live_gdi_objects(), 0u) << name;
        }
    }
}

// A window that no monitor shows any of (off them all, or wholly in the place between two) has
// no picture, of its rectangle or of its client area; a desktop without a monitor has none.
TEST(CaptureWindowRegion, AWindowOnNoMonitorFails) {
    const platform::Rect off[] = {{-400, 40, -300, 120}, {400, 20, 500, 80}, {210, 105, 350, 200}, {20, 200, 120, 300}};
    for (const auto& rect : off) {
        ScopedDesktop sim({.screen_width = 200, .screen_height = 150, .other_monitors = kSideMonitors});
        const auto w = sim->add_window({.title = "Off", .rect = rect});
        EXPECT_EQ(display(capture_window_region(w).error()), "Screen capture failed: Invalid window dimensions")
            << rect.left << ", " << rect.top;
        EXPECT_EQ(display(capture_window(w).error()), "Screen capture failed: Invalid window dimensions")
            << rect.left << ", " << rect.top;
        EXPECT_TRUE(sim->gdi_journal().empty());
    }
    ScopedDesktop sim({.screen_width = 0, .screen_height = 150});
    const auto w = sim->add_window({.title = "Nowhere"});
    EXPECT_EQ(display(capture_window_region(w).error()), "Screen capture failed: Invalid screen dimensions");
    EXPECT_EQ(display(capture_window(w).error()), "Screen capture failed: Invalid screen dimensions");
    EXPECT_TRUE(sim->gdi_journal().empty());
    // Monitors whose enumeration fails show nothing that can be known: no picture either.
    ScopedDesktop unknown({.screen_width = 200, .screen_height = 150});
    const auto shown = unknown->add_window({.title = "Shown", .rect = {20, 10, 120, 110}});
    unknown->fail_enum_display_monitors();
    EXPECT_EQ(outcome(capture_window_region(shown)), "Screen capture failed: Invalid screen dimensions");
    EXPECT_EQ(outcome(capture_window(shown)), "Screen capture failed: Invalid screen dimensions");
    EXPECT_TRUE(unknown->gdi_journal().empty());
}

TEST(CaptureWindowRegion, ShowsWhateverCoversTheWindow) {
    auto sim = small_desktop();
    const auto w = sim->add_window({.title = "Chart", .rect = {20, 10, 120, 110}, .fill = kFill});
    sim->add_window({.title = "Toast", .rect = {60, 60, 200, 150}, .topmost = true, .activate = false,
                     .fill = Rgb{5, 5, 5}});
    auto shot = capture_window_region(w);
    ASSERT_TRUE(shot);
    EXPECT_EQ(pixel(shot->image, 30, 40), (Bytes{200, 10, 30, 255}));
    EXPECT_EQ(pixel(shot->image, 90, 90), (Bytes{5, 5, 5, 255}));
}

TEST(CaptureWindowRegion, Failures) {
    auto sim = small_desktop();
    EXPECT_EQ(display(capture_window_region(0).error()), "Screen capture failed: Invalid window handle. (0x80070578)");
    const auto flat = sim->add_window({.title = "Flat", .rect = {10, 10, 10, 90}});
    EXPECT_EQ(display(capture_window_region(flat).error()), "Screen capture failed: Invalid window dimensions");
    const auto w = sim->add_window({.title = "Ok"});
    sim->fail_gdi(GdiCall::get_di_bits);
    EXPECT_EQ(display(capture_window_region(w).error()), "Screen capture failed: GetDIBits failed");
    EXPECT_EQ(sim->live_gdi_objects(), 0u);
}

TEST(ListWindows, KeepsVisibleTitledWindowsLargerThanOneHundredPixels) {
    auto sim = small_desktop();
    // Client size = window size - (16, 39).
    const auto listed = sim->add_window({.title = "Listed 101x101", .rect = {0, 0, 117, 140}});
    sim->add_window({.title = "Narrow 100x500", .rect = {0, 0, 116, 539}});
    sim->add_window({.title = "", .rect = {0, 0, 800, 600}});
    sim->add_window({.title = "Hidden", .rect = {0, 0, 800, 600}, .visible = false});
    sim->add_window({.title = "Minimised", .rect = {0, 0, 800, 600}, .minimized = true});
    const auto front = sim->add_window({.title = "Front", .rect = {0, 0, 800, 600}});
    auto windows = list_windows();
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 2u);
    EXPECT_EQ((*windows)[0].hwnd, front);
    EXPECT_EQ((*windows)[1].hwnd, listed);
    EXPECT_EQ((*windows)[1].rect, (WindowRect{0, 0, 101, 101}));

    sim->fail_enum_windows(platform::hr::access_denied);
    EXPECT_EQ(display(list_windows().error()), "Screen capture failed: Access is denied. (0x80070005)");
}

TEST(WindowInfo, ReadsAtMost511TitleUnitsAnd255ClassUnits) {
    auto sim = small_desktop();
    const auto w = sim->add_window({.title = std::string(600, 't'), .class_name = std::string(300, 'c')});
    auto info = window_info(w);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, std::string(511, 't'));
    EXPECT_EQ(info->class_name, std::string(255, 'c'));
    // An unpaired surrogate is replaced, not dropped.
    sim->set_title_units(w, std::u16string(u"ab") + char16_t(0xD800) + u"c");
    EXPECT_EQ(window_info(w)->title, "ab\xEF\xBF\xBD" "c");
}

TEST(EncodePng, RoundTripsThroughStandardBase64) {
    RgbaImage image{3, 2, {}, {}};
    for (std::uint8_t i = 0; i < 24; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 10));
    auto text = encode_png_base64(image);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(text->size() % 4, 0u);
    const auto png = testing::from_base64(*text);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    const auto decoded = testing::decode_png(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(decoded->pixels, image.pixels);
    EXPECT_EQ(encode_png_base64_unchecked(image), *text);
}

TEST(EncodePng, EncoderFailuresAreReportedOrIgnored) {
    const RgbaImage empty{0, 90, {}, {}};
    auto text = encode_png_base64(empty);
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().message.empty());
    EXPECT_EQ(error::AgentError(text.error()).display().rfind("Image error: ", 0), 0u);
    EXPECT_EQ(encode_png_base64_unchecked(empty), "");
    const RgbaImage short_buffer{4, 4, Bytes(10, 0), {}};
    EXPECT_FALSE(encode_png_base64(short_buffer));
    // Sides whose byte size wraps the 64-bit range are refused, not read past the buffer.
    const RgbaImage wrapping{0x80000000u, 0x80000000u, Bytes(16, 0), {}};
    EXPECT_FALSE(encode_png_base64(wrapping));
    EXPECT_EQ(encode_png_base64_unchecked(wrapping), "");
}

}  // namespace
}  // namespace kelo::capture::screenshot
