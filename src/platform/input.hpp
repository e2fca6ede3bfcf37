// SendInput and the screen metrics that absolute mouse coordinates are scaled by.
#pragma once

#include <cstdint>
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

// MOUSEINPUT. Absolute coordinates are normalised to 0..65535 over the primary screen.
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
