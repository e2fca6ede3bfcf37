// What the monitors show of a rectangle of the screen: the part a window's picture is cut to.
// Internal to capture; it needs nothing but the seam's types.
#pragma once

#include <algorithm>
#include <optional>
#include <span>

#include "platform/types.hpp"

namespace kelo::capture::detail {

// The smallest rectangle around the parts of `area` that lie on a monitor, or nothing when no
// monitor shows any of it. Inside it, only a place that lies between monitors of other sizes
// (no monitor shows it) is not on one.
inline std::optional<platform::Rect> shown_part(const platform::Rect& area, std::span<const platform::Rect> monitors) {
    std::optional<platform::Rect> part;
    for (const platform::Rect& monitor : monitors) {
        const platform::Rect on{std::max(area.left, monitor.left), std::max(area.top, monitor.top),
                                std::min(area.right, monitor.right), std::min(area.bottom, monitor.bottom)};
        if (on.left >= on.right || on.top >= on.bottom) continue;
        if (!part) {
            part = on;
            continue;
        }
        part = platform::Rect{std::min(part->left, on.left), std::min(part->top, on.top), std::max(part->right, on.right),
                              std::max(part->bottom, on.bottom)};
    }
    return part;
}

}  // namespace kelo::capture::detail
