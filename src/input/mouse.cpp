/*
 * Moves the pointer, clicks and scrolls by sending mouse records through the platform API.
 * Clicking and scrolling both begin with mouse_move, and its failure ends them before a button or
 * wheel event goes out. Each conversion of a point asks for the monitors and the screen size anew,
 * so nothing is remembered between calls and a changed display layout is seen at the next one.
 */
#include "input/mouse.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/api.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"

namespace kelo::input {

using error::AgentError;
using platform::InputRecord;
using platform::MouseInput;
using platform::SystemMetric;
using support::err;

namespace {

constexpr auto kMoveToClickPause = std::chrono::milliseconds(10);

// A point in the units of absolute mouse input, not in pixels: Windows spreads 0 to 65535 over the
// primary screen along each axis.
struct Absolute {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

// The point in absolute coordinates, once a monitor is seen to show it.
support::Result<Absolute, AgentError> to_absolute(std::int32_t x, std::int32_t y) {
    KELO_TRY_VOID(check_on_monitor(x, y));
    auto& os = platform::api();
    // These metrics give the primary monitor's size, the scale of absolute coordinates when the
    // whole virtual desktop is not asked for.
    const std::int32_t width = os.get_system_metrics(SystemMetric::cx_screen);
    const std::int32_t height = os.get_system_metrics(SystemMetric::cy_screen);
    // The coordinates Windows maps back to exactly (x, y): the pixel the caller checked is the one
    // the pointer reaches. No clamping, so a point on a monitor left of or above the primary
    // stays negative.
    return Absolute{platform::absolute_for_pixel(x, width), platform::absolute_for_pixel(y, height)};
}

}  // namespace

InputResult check_on_monitor(std::int32_t x, std::int32_t y) {
    auto& os = platform::api();
    auto monitors = os.enum_display_monitors();
    // When no monitor is listed, the primary screen with its corner at (0, 0) stands in, so input
    // is not refused for want of a list.
    if (monitors.empty()) {
        monitors.push_back(platform::Rect{0, 0, os.get_system_metrics(SystemMetric::cx_screen),
                                          os.get_system_metrics(SystemMetric::cy_screen)});
    }
    // Each monitor is tested by itself, not the box around them all: a point in the gap beside a
    // smaller monitor is refused.
    for (const platform::Rect& monitor : monitors) {
        if (monitor.contains(x, y)) return {};
    }
    return err(AgentError::input_simulation(fmt::format("Point ({}, {}) lies on no monitor", x, y)));
}

InputResult mouse_move(std::int32_t x, std::int32_t y) {
    KELO_TRY(at, to_absolute(x, y));
    const InputRecord move = MouseInput{.dx = at.dx,
                                        .dy = at.dy,
                                        .mouse_data = 0,
                                        .flags = platform::mouseeventf::move | platform::mouseeventf::absolute};
    // The call returns how many events it inserted, so zero for a single record means the move was
    // refused.
    if (platform::api().send_input({&move, 1}) == 0) return err(AgentError::input_simulation("Failed to move mouse"));
    return {};
}

InputResult mouse_click(std::int32_t x, std::int32_t y, MouseButton button) {
    KELO_TRY_VOID(mouse_move(x, y));
    runtime::clock().sleep_blocking(kMoveToClickPause);
    // Converted again after the pause: if the monitors changed meanwhile, the point is checked and
    // scaled by the new layout.
    KELO_TRY(at, to_absolute(x, y));
    // Press and release go in one call, so that no other input comes between them.
    const InputRecord events[] = {
        MouseInput{.dx = at.dx, .dy = at.dy, .mouse_data = 0, .flags = down_flags(button)},
        MouseInput{.dx = at.dx, .dy = at.dy, .mouse_data = 0, .flags = up_flags(button)},
    };
    if (platform::api().send_input(events) != 2) return err(AgentError::input_simulation("Failed to send click"));
    return {};
}

// The wheel event carries no position, so the pointer is moved first to choose what scrolls. A
// positive amount turns the wheel forward, a negative one back.
InputResult mouse_scroll(std::int32_t x, std::int32_t y, std::int32_t amount) {
    KELO_TRY_VOID(mouse_move(x, y));
    // Multiplied in 64 bits and then limited to the 32-bit range: at 120 units a step, 20,000,000
    // steps make 2,400,000,000, which becomes 2,147,483,647 and does not wrap to a scroll the
    // other way.
    const std::int32_t delta =
        support::saturating_cast<std::int32_t>(static_cast<std::int64_t>(amount) * platform::kWheelDelta);
    const InputRecord wheel = MouseInput{.dx = 0, .dy = 0, .mouse_data = delta, .flags = platform::mouseeventf::wheel};
    if (platform::api().send_input({&wheel, 1}) == 0) return err(AgentError::input_simulation("Failed to scroll"));
    return {};
}

}  // namespace kelo::input
