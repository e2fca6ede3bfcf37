// Reading the simulated desktop's input journal back in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sim/desktop/journal.hpp"

namespace kelo::input::testing {

// One journalled record as text: "<call>:<what>@<ms since start>", with "!" for a record the
// desktop did not insert. Keys: "down 11" / "up 11" (virtual key in hex), Unicode units
// "u+ d83d" / "u- d83d"; mouse: "mouse 8001 dx,dy data".
inline std::vector<std::string> describe(const std::vector<sim::desktop::InputEntry>& journal,
                                         runtime::SteadyTime start) {
    std::vector<std::string> lines;
    for (const auto& e : journal) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.time - start).count();
        std::string what;
        if (const auto* k = std::get_if<platform::KeyboardInput>(&e.record)) {
            const bool up = (k->flags & platform::keyeventf::key_up) != 0;
            if (k->flags & platform::keyeventf::unicode) {
                what = fmt::format("u{} {:04x}", up ? '-' : '+', k->scan);
            } else {
                what = fmt::format("{} {:x}", up ? "up" : "down", k->virtual_key);
            }
        } else {
            const auto& m = std::get<platform::MouseInput>(e.record);
            what = fmt::format("mouse {:x} {},{} {}", m.flags, m.dx, m.dy, m.mouse_data);
        }
        lines.push_back(fmt::format("{}:{}{}@{}", e.call, what, e.inserted ? "" : "!", ms));
    }
    return lines;
}

}  // namespace kelo::input::testing
