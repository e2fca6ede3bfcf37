// Where on the screen an agent action's element target lies, looked up in a snapshot of the
// target window's element tree: the centre of the matching element, or the model's own
// coordinates. Targets by description must have been turned into coordinates by the visual
// locator beforehand.
//
//   auto point = resolve_element_target(agent::target::ByName{"Save"}, tree.root);
//   // point->x, point->y: the centre of the first enabled, on-screen "Save"
#pragma once

#include <cstdint>
#include <string>

#include "agent/action.hpp"
#include "support/result.hpp"
#include "uia/tree.hpp"

namespace kelo::commands::agent {

// Pixels of the primary screen, origin at its top-left corner.
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The error is a message for the model, worded to send it back to the element tree.
support::Result<ScreenPoint, std::string> resolve_element_target(const kelo::agent::ElementTarget& target,
                                                                 const uia::tree::UiaNode& root);

}  // namespace kelo::commands::agent
