// SendInput and the screen metrics that absolute mouse coordinates are scaled by.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include "platform/types.hpp"

namespace kelo::platform {

// KEYBDINPUT dwFlags.
namespace keyeventf {
inline constexpr std::uint32_t extended_key = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t unicode = 0x0004;
inline constexpr std::uint32_t scan_code = 0x0008;
}  // namespace keyeventf

// MOUSEINPUT dwFlags.
namespace mouseeventf {
inline constexpr std::uint32_t move = 0x0001;
inline constexpr std::uint32_t left_down = 0x0002;
inline constexpr std::uint32_t left_up = 0x0004;
inline constexpr std::uint32_t right_down = 0x0008;
inline constexpr std::uint32_t right_up = 0x0010;
inline constexpr std::uint32_t middle_down = 0x0020;
inline constexpr std::uint32_t middle_up = 0x0040;
inline constexpr std::uint32_t wheel = 0x0800;
inline constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouseeventf

// Absolute mouse coordinates (MOUSEEVENTF_ABSOLUTE without MOUSEEVENTF_VIRTUALDESK) span the
// primary screen, whose top-left corner is the origin of screen coordinates. Windows maps one
// back to the pixel floor(absolute × extent / 65536), so the documented scale of 65535 would
// land one pixel up and left of almost every point: absolute_for_pixel gives the least value
// that reaches the pixel asked for, ceil(pixel × 65536 / extent), exactly for every pixel of a
// screen up to 65,536 pixels across, and off the screen (negative, or past the far edge) too.
inline constexpr std::int64_t kAbsoluteSpan = 65536;

// The pixel along a screen `extent` that an absolute coordinate reaches, as Windows maps it
// (before the pointer is held to the monitors). A zero extent reaches 0.
constexpr std::int64_t pixel_for_absolute(std::int32_t absolute, std::int32_t extent) {
    const std::int64_t scaled = static_cast<std::int64_t>(absolute) * extent;
    const std::int64_t quotient = scaled / kAbsoluteSpan;
    return scaled % kAbsoluteSpan != 0 && scaled < 0 ? quotient - 1 : quotient;
}

// The absolute coordinate of `pixel` along a screen `extent`, held to the signed 32-bit range.
// Without a screen (an extent of 0 or less) a point other than 0 saturates toward its side.
constexpr std::int32_t absolute_for_pixel(std::int32_t pixel, std::int32_t extent) {
    using Limits = std::numeric_limits<std::int32_t>;
    constexpr std::int64_t kLowest = Limits::min();
    constexpr std::int64_t kHighest = Limits::max();
    if (extent <= 0) return pixel > 0 ? Limits::max() : pixel < 0 ? Limits::min() : 0;
    const std::int64_t scaled = static_cast<std::int64_t>(pixel) * kAbsoluteSpan;
    // Division truncates toward zero, which rounds a negative quotient up already.
    const std::int64_t quotient = scaled / extent + (scaled % extent != 0 && scaled > 0 ? 1 : 0);
    return static_cast<std::int32_t>(quotient < kLowest ? kLowest : quotient > kHighest ? kHighest : quotient);
}

// One wheel notch (WHEEL_DELTA).
inline constexpr std::int32_t kWheelDelta = 120;

// KEYBDINPUT.
struct KeyboardInput {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extra_info = 0;
    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// MOUSEINPUT. Absolute coordinates span the primary screen (see absolute_for_pixel).
struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;  // wheel amount in multiples of kWheelDelta
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extra_info = 0;
    friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// INPUT: the type tag is the alternative held.
using InputRecord = std::variant<KeyboardInput, MouseInput>;

// GetSystemMetrics indices.
enum class SystemMetric : std::int32_t {
    cx_screen = 0,
    cy_screen = 1,
    x_virtual_screen = 76,
    y_virtual_screen = 77,
    cx_virtual_screen = 78,
    cy_virtual_screen = 79,
};

class InputApi {
public:
    virtual ~InputApi() = default;

    // SendInput: the number of records inserted into the input stream (0 when blocked).
    virtual std::uint32_t send_input(std::span<const InputRecord> inputs) = 0;
    // GetSystemMetrics: 0 when the metric is unknown.
    virtual std::int32_t get_system_metrics(SystemMetric metric) = 0;
};

}  // namespace kelo::platform
