// What the simulated desktop records for tests to read back: input, GDI objects, launches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi.hpp"
#include "platform/input.hpp"
#include "platform/types.hpp"
#include "runtime/clock.hpp"

namespace kelo::platform::sim {

// One record given to SendInput.
struct InputEntry {
    runtime::SteadyTime time{};
    std::size_t call = 0;     // which SendInput call (counting from 0)
    InputRecord record{};
    bool inserted = false;    // false for the records a refused or partial insert dropped
};

// A wheel turn that reached the desktop.
struct WheelEntry {
    runtime::SteadyTime time{};
    Point point{};
    std::int32_t delta = 0;
    Hwnd window = kNoWindow;  // the window under the pointer
};

enum class GdiCall {
    get_dc,
    get_window_dc,
    release_dc,
    create_compatible_dc,
    create_compatible_bitmap,
    select_object,
    bit_blt,
    get_di_bits,
    delete_object,
    delete_dc,
};

// One GDI call: which object it made or released and whether it succeeded.
struct GdiEntry {
    GdiCall call;
    std::uint64_t handle = 0;  // the object made, released, or acted on
    std::uint64_t other = 0;   // select_object: the object selected in; bit_blt: the source DC
    bool ok = false;
};

enum class LaunchVia { shell_execute, create_process };

struct LaunchEntry {
    runtime::SteadyTime time{};
    LaunchVia via = LaunchVia::shell_execute;
    std::u16string verb{};                   // shell_execute only
    std::u16string file{};
    std::u16string parameters{};             // shell_execute only
    std::vector<std::u16string> arguments{}; // create_process only
    bool started = false;
};

}  // namespace kelo::platform::sim
