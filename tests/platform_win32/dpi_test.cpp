// DPI awareness on the real system: the backend makes the process per-monitor aware before its
// first call, so at any display scale (scripts/test-windows.sh runs every test at 96 and at 144
// DPI) the screen metrics are the physical screen's, as absolute input, window rectangles and
// captures are, on every thread. A DPI-unaware thread reads the screen scaled down instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

// The awareness and the display mode are what the seam does not offer.
#include <windows.h>

#include "platform/api.hpp"

namespace kelo::platform {
namespace {

// The DPI the run was set up for (KELO_WIN32_TEST_DPI, from scripts/test-windows.sh).
UINT configured_dpi() {
    const char* value = std::getenv("KELO_WIN32_TEST_DPI");
    return value ? static_cast<UINT>(std::stoul(value)) : USER_DEFAULT_SCREEN_DPI;
}

struct ThreadView {
    DPI_AWARENESS awareness = DPI_AWARENESS_INVALID;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// What a new thread (as a blocking worker is) reads through the seam, with `context` for its
// own awareness when one is given.
ThreadView seen_from_a_new_thread(DPI_AWARENESS_CONTEXT context = nullptr) {
    ThreadView view;
    std::thread([&] {
        if (context) SetThreadDpiAwarenessContext(context);
        view.awareness = GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
        view.width = api().get_system_metrics(SystemMetric::cx_screen);
        view.height = api().get_system_metrics(SystemMetric::cy_screen);
    }).join();
    return view;
}

TEST(Win32Dpi, TheProcessIsPerMonitorAwareAndItsScreenMetricsArePhysical) {
    (void)api();  // the backend, made before any other call
    const UINT dpi = configured_dpi();
    EXPECT_EQ(GetDpiForSystem(), dpi) << "the display is not at the scale the run was set up for";

    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
    const auto physical_width = static_cast<std::int32_t>(mode.dmPelsWidth);
    const auto physical_height = static_cast<std::int32_t>(mode.dmPelsHeight);

    const ThreadView worker = seen_from_a_new_thread();
    EXPECT_EQ(worker.awareness, DPI_AWARENESS_PER_MONITOR_AWARE);
    EXPECT_EQ(worker.width, physical_width);
    EXPECT_EQ(worker.height, physical_height);

    // 853 x 683 for a 1280 x 1024 screen at 144 DPI: the size that absolute input would be
    // scaled by, and window rectangles measured in, without the awareness.
    const ThreadView unaware = seen_from_a_new_thread(DPI_AWARENESS_CONTEXT_UNAWARE);
    EXPECT_EQ(unaware.awareness, DPI_AWARENESS_UNAWARE);
    EXPECT_EQ(unaware.width, MulDiv(physical_width, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)));
    EXPECT_EQ(unaware.height, MulDiv(physical_height, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)));
}

}  // namespace
}  // namespace kelo::platform
