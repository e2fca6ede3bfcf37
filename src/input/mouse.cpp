#include "input/mouse.hpp"

#include <chrono>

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

struct Absolute {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

Absolute to_absolute(std::int32_t x, std::int32_t y) {
    auto& os = platform::api();
    const std::int32_t width = os.get_system_metrics(SystemMetric::cx_screen);
    const std::int32_t height = os.get_system_metrics(SystemMetric::cy_screen);
    // The coordinates Windows maps back to exactly (x, y): the pixel the caller checked is the one
    // the pointer reaches. No clamping, so a point left of or above the screen stays negative.
    return Absolute{platform::absolute_for_pixel(x, width), platform::absolute_for_pixel(y, height)};
}

}  // namespace

InputResult mouse_move(std::int32_t x, std::int32_t y) {
    const Absolute at = to_absolute(x, y);
    const InputRecord move = MouseInput{.dx = at.dx,
                                        .dy = at.dy,
                                        .mouse_data = 0,
                                        .flags = platform::mouseeventf::move | platform::mouseeventf::absolute};
    if (platform::api().send_input({&move, 1}) == 0) return err(AgentError::input_simulation("Failed to move mouse"));
    return {};
}

InputResult mouse_click(std::int32_t x, std::int32_t y, MouseButton button) {
    KELO_TRY_VOID(mouse_move(x, y));
    runtime::clock().sleep_blocking(kMoveToClickPause);
    const Absolute at = to_absolute(x, y);
    const InputRecord events[] = {
        MouseInput{.dx = at.dx, .dy = at.dy, .mouse_data = 0, .flags = down_flags(button)},
        MouseInput{.dx = at.dx, .dy = at.dy, .mouse_data = 0, .flags = up_flags(button)},
    };
    if (platform::api().send_input(events) != 2) return err(AgentError::input_simulation("Failed to send click"));
    return {};
}

InputResult mouse_scroll(std::int32_t x, std::int32_t y, std::int32_t amount) {
    KELO_TRY_VOID(mouse_move(x, y));
    const std::int32_t delta =
        support::saturating_cast<std::int32_t>(static_cast<std::int64_t>(amount) * platform::kWheelDelta);
    const InputRecord wheel = MouseInput{.dx = 0, .dy = 0, .mouse_data = delta, .flags = platform::mouseeventf::wheel};
    if (platform::api().send_input({&wheel, 1}) == 0) return err(AgentError::input_simulation("Failed to scroll"));
    return {};
}

}  // namespace kelo::input
