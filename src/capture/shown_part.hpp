// What the monitors show of a rectangle of the screen: the part a window's picture is cut to,
// and the pixels of a picture that no monitor shows. Internal to capture; it needs nothing but
// the seam's types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// Blackens every pixel of a width x height picture (four bytes a pixel, rows top-down, the first
// three the colour) that no monitor shows, the picture's top-left pixel standing at `origin` of
// the screen. The fourth byte of each pixel stays as it is. What the screen's DC answers there
// is not the screen: under X it is whatever the server last drew at that place (another
// window's content, or memory never drawn), so no such pixel may reach a picture.
inline void black_where_unshown(std::uint8_t* pixels, std::int32_t width, std::int32_t height, platform::Point origin,
                                std::span<const platform::Rect> monitors) {
    const auto blacken = [&](std::int32_t row, std::int64_t from, std::int64_t to) {
        std::uint8_t* p = pixels + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(from)) * 4;
        for (std::int64_t x = from; x < to; ++x, p += 4) p[0] = p[1] = p[2] = 0;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // columns of one row, in the picture's
    for (std::int32_t row = 0; row < height; ++row) {
        const std::int64_t y = std::int64_t{origin.y} + row;
        shown.clear();
        for (const platform::Rect& monitor : monitors) {
            if (y < monitor.top || y >= monitor.bottom) continue;
            const std::int64_t left = std::max<std::int64_t>(std::int64_t{monitor.left} - origin.x, 0);
            const std::int64_t right = std::min<std::int64_t>(std::int64_t{monitor.right} - origin.x, width);
            if (left < right) shown.emplace_back(left, right);
        }
        std::sort(shown.begin(), shown.end());
        std::int64_t x = 0;
        for (const auto& [left, right] : shown) {
            if (left > x) blacken(row, x, left);
            x = std::max(x, right);
        }
        if (x < width) blacken(row, x, width);
    }
}

}  // namespace kelo::capture::detail
