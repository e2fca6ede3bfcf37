// The active popup of a window, if any: the owned dialog or popup that was active last.
// GetLastActivePopup answers the window itself when there is none, and no window for a handle
// that is not a window; both mean "no popup".
#pragma once

#include <optional>

#include "platform/types.hpp"

namespace kelo::platform {

std::optional<Hwnd> active_popup(Hwnd window);

}  // namespace kelo::platform
