/*
 * Each action runs in a fixed order: the point must lie on a monitor, no foreign window may take
 * it, and only then is the mouse used. The first step that fails ends the action, and its cause is
 * returned as a PointerError.
 */
#include "input/pointer.hpp"

#include <utility>

#include "input/mouse.hpp"

namespace kelo::input {

using support::err;

namespace {

// The window that would take input at the point in the target's place, if any.
std::optional<system::window::CoveringWindow> covering(const PointerTarget& target, std::int32_t x, std::int32_t y) {
    auto over = system::window::window_covering(target.window, x, y);
    // A window over the target does not count when the given popup is itself reachable at that
    // point.
    if (over && target.popup && !system::window::window_covering(*target.popup, x, y)) return std::nullopt;
    return over;
}

PointerResult sent(InputResult result) {
    if (!result) return err(PointerError(std::move(result).error()));
    return {};
}

}  // namespace

PointerResult click_at(const PointerTarget& target, std::int32_t x, std::int32_t y, MouseButton button) {
    // Comes before the covering check, so a point on no monitor is reported through failure(), not
    // covering().
    KELO_TRY_VOID(sent(check_on_monitor(x, y)));
    if (auto over = covering(target, x, y)) return err(PointerError(std::move(*over)));
    return sent(mouse_click(x, y, button));
}

PointerResult scroll_at(const PointerTarget& target, std::int32_t x, std::int32_t y, std::int32_t amount) {
    KELO_TRY_VOID(sent(check_on_monitor(x, y)));
    if (auto over = covering(target, x, y)) return err(PointerError(std::move(*over)));
    return sent(mouse_scroll(x, y, amount));
}

}  // namespace kelo::input
