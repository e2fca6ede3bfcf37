// The keys a row sent, read back from the simulated desktop's input journal as short tokens:
// "R" for a Right press, the character for a typed unit, "click" for a left click. Each token
// can carry the virtual milliseconds since the token before it ("R+50").
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/input.hpp"
#include "sim/desktop/journal.hpp"

namespace kelo::workflow::perio::testing {

inline constexpr std::uint16_t kVkRight = 0x27;

inline std::vector<std::string> key_tokens(const std::vector<sim::desktop::InputEntry>& journal,
                                           bool with_gaps = false) {
    std::vector<std::string> tokens;
    std::optional<runtime::SteadyTime> previous;
    for (const auto& e : journal) {
        if (!e.inserted) continue;
        std::string token;
        if (const auto* k = std::get_if<platform::KeyboardInput>(&e.record)) {
            if (k->flags & platform::keyeventf::key_up) continue;
            if (k->flags & platform::keyeventf::unicode) {
                token = std::string(1, static_cast<char>(k->scan));
            } else {
                token = k->virtual_key == kVkRight ? "R" : fmt::format("vk{:x}", k->virtual_key);
            }
        } else {
            const auto& m = std::get<platform::MouseInput>(e.record);
            if ((m.flags & platform::mouseeventf::left_down) == 0) continue;
            token = "click";
        }
        if (with_gaps && previous) {
            token += fmt::format("+{}", std::chrono::duration_cast<std::chrono::milliseconds>(e.time - *previous).count());
        }
        previous = e.time;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

inline std::string joined_tokens(const std::vector<sim::desktop::InputEntry>& journal) {
    return fmt::format("{}", fmt::join(key_tokens(journal), " "));
}

}  // namespace kelo::workflow::perio::testing
