// The simulated GDI: the framebuffer painted in z-order, the capture sequence, failure
// switches and the journal of objects made and released.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kWhite{255, 255, 255};

// The capture sequence the program runs, to the letter; returns B, G, R, X bytes.
std::vector<std::uint8_t> copy(Hwnd window, std::int32_t width, std::int32_t height, Point from = {}) {
    auto& os = api();
    const Hdc source = os.get_dc(window);
    if (!source) return {};
    const Hdc memory = os.create_compatible_dc(source);
    const Hbitmap bitmap = os.create_compatible_bitmap(source, width, height);
    const Hgdiobj previous = os.select_object(memory, bitmap);
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(width * height * 4), 0);
    if (os.bit_blt(memory, 0, 0, width, height, source, from.x, from.y, kSrcCopy)) {
        BitmapInfoHeader info{.width = width, .height = -height, .planes = 1, .bit_count = 32, .compression = kBiRgb};
        os.get_di_bits(memory, bitmap, 0, static_cast<std::uint32_t>(height), bits.data(), info, kDibRgbColors);
    }
    os.select_object(memory, previous);
    os.delete_object(bitmap);
    os.delete_dc(memory);
    os.release_dc(window, source);
    return bits;
}

Rgb at(const std::vector<std::uint8_t>& bits, std::int32_t width, std::int32_t x, std::int32_t y) {
    const auto* p = &bits[static_cast<std::size_t>((y * width + x) * 4)];
    return Rgb{p[2], p[1], p[0]};
}

TEST(SimGdi, TheScreenIsPaintedBackToFront) {
    ScopedDesktop sim(Desktop::Options{.screen_width = 200, .screen_height = 100, .background = kWhite});
    const Hwnd back = sim->add_window({.title = "Back", .rect = {0, 0, 120, 100}, .frame = {0, 0, 0, 0}, .fill = kRed});
    sim->add_window({.title = "Front", .rect = {60, 0, 200, 50}, .frame = {0, 0, 0, 0}, .fill = kGreen});
    sim->root(back).add("button", "OK").set_rect({10, 60, 30, 80}).set_fill(Rgb{0, 0, 255});

    const auto screen = copy(kNoWindow, 200, 100);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(at(screen, 200, 10, 10), kRed);
    EXPECT_EQ(at(screen, 200, 100, 10), kGreen);   // the front window covers the back one
    EXPECT_EQ(at(screen, 200, 100, 70), kRed);
    EXPECT_EQ(at(screen, 200, 150, 70), kWhite);   // the desktop
    EXPECT_EQ(at(screen, 200, 20, 70), (Rgb{0, 0, 255}));
    EXPECT_EQ(screen[3], 0);                        // the fourth byte is not alpha
    EXPECT_EQ(sim->pixel(100, 10), kGreen);

    // A window's own DC shows its client area, whatever covers it.
    const auto window = copy(back, 120, 100);
    EXPECT_EQ(at(window, 120, 100, 10), kRed);
}

// Monitors beside the primary: the virtual screen spans them all, and the screen DC shows each
// at its own coordinates. Where none is (below the shorter one, above the left one) it holds, as
// the X server under Wine does, whatever was drawn there last: a window lying there, else the
// desktop's `unshown` colour, never black.
TEST(SimGdi, TheScreenDcShowsEveryMonitorAtItsCoordinates) {
    const Rect left_monitor{-100, 20, 0, 120};
    const Rect right_monitor{200, 0, 300, 60};
    constexpr Rgb kLeftover{1, 2, 3};
    ScopedDesktop sim(Desktop::Options{.screen_width = 200,
                                       .screen_height = 100,
                                       .other_monitors = {left_monitor, right_monitor, {}},
                                       .background = kWhite,
                                       .unshown = kLeftover});
    sim->add_window({.title = "Left", .rect = {-90, 30, -10, 110}, .frame = {0, 0, 0, 0}, .fill = kRed});
    sim->add_window({.title = "Across", .rect = {150, 10, 260, 90}, .frame = {0, 0, 0, 0}, .fill = kGreen});

    auto& os = api();
    EXPECT_EQ(os.enum_display_monitors(), (std::vector<Rect>{{0, 0, 200, 100}, left_monitor, right_monitor}));
    EXPECT_EQ(os.get_system_metrics(SystemMetric::x_virtual_screen), -100);
    EXPECT_EQ(os.get_system_metrics(SystemMetric::y_virtual_screen), 0);
    EXPECT_EQ(os.get_system_metrics(SystemMetric::cx_virtual_screen), 400);
    EXPECT_EQ(os.get_system_metrics(SystemMetric::cy_virtual_screen), 120);
    EXPECT_EQ(os.get_system_metrics(SystemMetric::cx_screen), 200);

    const auto screen = copy(kNoWindow, 400, 120, {-100, 0});
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(at(screen, 400, 0, 10), kLeftover);      // above the left monitor: no monitor
    EXPECT_EQ(at(screen, 400, 5, 25), kWhite);         // the left monitor's desktop
    EXPECT_EQ(at(screen, 400, 50, 60), kRed);          // the window on it
    EXPECT_EQ(at(screen, 400, 290, 50), kGreen);       // across the primary's right edge ...
    EXPECT_EQ(at(screen, 400, 320, 50), kGreen);       // ... onto the right monitor
    EXPECT_EQ(at(screen, 400, 320, 80), kGreen);       // below the right monitor, where it lies
    EXPECT_EQ(at(screen, 400, 380, 80), kLeftover);    // below the right monitor, beside it
    EXPECT_EQ(at(screen, 400, 280, 95), kWhite);       // the primary's desktop
    EXPECT_EQ(sim->pixel(-50, 60), kRed);
    EXPECT_EQ(sim->pixel(220, 80), kGreen);
    EXPECT_EQ(sim->pixel(-200, 500), kLeftover);       // off every monitor
}

TEST(SimGdi, EveryObjectIsReleasedInTheJournalledOrder) {
    ScopedDesktop sim;
    copy(kNoWindow, 64, 32);
    EXPECT_EQ(sim->live_gdi_objects(), 0u);
    std::vector<GdiCall> calls;
    for (const auto& e : sim->gdi_journal()) {
        EXPECT_TRUE(e.ok);
        calls.push_back(e.call);
    }
    EXPECT_EQ(calls, (std::vector<GdiCall>{GdiCall::get_dc, GdiCall::create_compatible_dc, GdiCall::create_compatible_bitmap,
                                           GdiCall::select_object, GdiCall::bit_blt, GdiCall::get_di_bits,
                                           GdiCall::select_object, GdiCall::delete_object, GdiCall::delete_dc,
                                           GdiCall::release_dc}));
}

TEST(SimGdi, EachCallCanFail) {
    for (GdiCall call : {GdiCall::get_dc, GdiCall::create_compatible_dc, GdiCall::create_compatible_bitmap,
                         GdiCall::bit_blt, GdiCall::get_di_bits}) {
        ScopedDesktop sim;
        sim->fail_gdi(call);
        copy(kNoWindow, 16, 16);
        const auto journal = sim->gdi_journal();
        const auto failed = std::find_if(journal.begin(), journal.end(), [&](const auto& e) { return e.call == call; });
        ASSERT_NE(failed, journal.end());
        EXPECT_FALSE(failed->ok);
    }
}

TEST(SimGdi, ABitmapStillSelectedCannotBeDeletedAndLeaksShow) {
    ScopedDesktop sim;
    auto& os = api();
    const Hdc screen = os.get_dc(kNoWindow);
    const Hdc memory = os.create_compatible_dc(screen);
    const Hbitmap bitmap = os.create_compatible_bitmap(screen, 10, 10);
    const Hgdiobj previous = os.select_object(memory, bitmap);
    EXPECT_FALSE(os.delete_object(bitmap));
    EXPECT_EQ(sim->live_gdi_objects(), 3u);
    EXPECT_EQ(os.release_dc(0x1234, screen), 0);  // not the window it came from
    os.select_object(memory, previous);
    EXPECT_TRUE(os.delete_object(bitmap));
    EXPECT_TRUE(os.delete_dc(memory));
    EXPECT_EQ(os.release_dc(kNoWindow, screen), 1);
    EXPECT_EQ(sim->live_gdi_objects(), 0u);
    EXPECT_EQ(os.get_dc(0x4242), 0u);  // not a window
}

TEST(SimGdi, ScanLinesComeBottomUpUnlessTheHeightIsNegative) {
    ScopedDesktop sim(Desktop::Options{.screen_width = 4, .screen_height = 2, .background = kWhite});
    sim->add_window({.title = "Top row", .rect = {0, 0, 4, 1}, .frame = {0, 0, 0, 0}, .fill = kRed});
    auto& os = api();
    const Hdc screen = os.get_dc(kNoWindow);
    const Hdc memory = os.create_compatible_dc(screen);
    const Hbitmap bitmap = os.create_compatible_bitmap(screen, 4, 2);
    const Hgdiobj previous = os.select_object(memory, bitmap);
    ASSERT_TRUE(os.bit_blt(memory, 0, 0, 4, 2, screen, 0, 0, kSrcCopy));
    std::vector<std::uint8_t> bits(32, 0);
    BitmapInfoHeader info{.width = 4, .height = 2, .planes = 1, .bit_count = 32, .compression = kBiRgb};
    EXPECT_EQ(os.get_di_bits(memory, bitmap, 0, 2, bits.data(), info, kDibRgbColors), 2);
    EXPECT_EQ(at(bits, 4, 0, 0), kWhite);
    EXPECT_EQ(at(bits, 4, 0, 1), kRed);
    os.select_object(memory, previous);
    os.delete_object(bitmap);
    os.delete_dc(memory);
    os.release_dc(kNoWindow, screen);
}

}  // namespace
}  // namespace kelo::sim::desktop
