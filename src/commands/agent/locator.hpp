// The visual element locator: a target described in words (an element the UI Automation tree
// does not show) is placed on the step's screenshot by the model and becomes a target by
// coordinates at the centre of what it found. Every other target passes through unchanged.
#pragma once

#include <string>

#include "agent/action.hpp"
#include "agent/vision/client.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands::agent {

// Below this the model's answer is refused.
inline constexpr float kMinLocatorConfidence = 0.5F;

// Fails with "VLM element identification failed: {}" (the call or its reply) or "Could not
// reliably locate '{}' (confidence: {}%): {}".
runtime::Task<support::Result<kelo::agent::ElementTarget, std::string>> resolve_visual_target(
    kelo::agent::ElementTarget target, kelo::agent::vision::VisionClient client, std::string screenshot);

// The centre of a located element (its top-left corner plus half its size, each half rounded
// toward zero), computed in 64 bits and saturated to 32.
kelo::agent::target::ByCoordinates located_centre(const kelo::agent::vision::ElementLocation& location);

}  // namespace kelo::commands::agent
