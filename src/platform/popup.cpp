/*
 * Filters the installed backend's answer into an optional handle.
 */
#include "platform/popup.hpp"

#include "platform/api.hpp"

namespace kelo::platform {

std::optional<Hwnd> active_popup(Hwnd window) {
    const Hwnd popup = api().get_last_active_popup(window);
    // Without the second test, a window with no popup would count as its own.
    if (popup == kNoWindow || popup == window) return std::nullopt;
    return popup;
}

}  // namespace kelo::platform
