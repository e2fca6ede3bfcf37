/*
 * Replaces a target given as a description with coordinates, by asking the vision client to find
 * it on a screenshot. The answer counts only if its confidence reaches the minimum; otherwise the
 * caller gets an error text and no point.
 */
#include "commands/agent/locator.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "commands/agent/log_target.hpp"
#include "log/log.hpp"
#include "support/numeric.hpp"

namespace kelo::commands::agent {

using kelo::agent::ElementTarget;
using support::err;

namespace {

std::int32_t half_way(std::int32_t start, std::int32_t size) {
    // Start 100 with size 31 gives 115. Start 2147483640 with size 20 gives 2147483650 in 64 bits,
    // which is then held at 2147483647.
    return support::saturating_cast<std::int32_t>(std::int64_t{start} + std::int64_t{size} / 2);
}

}  // namespace

kelo::agent::target::ByCoordinates located_centre(const kelo::agent::vision::ElementLocation& location) {
    return {half_way(location.x, location.width), half_way(location.y, location.height)};
}

runtime::Task<support::Result<ElementTarget, std::string>> resolve_visual_target(
    ElementTarget target, kelo::agent::vision::VisionClient client, std::string screenshot) {
    const auto* described = std::get_if<kelo::agent::target::ByDescription>(&target);
    // Returning here means that other kinds of target cost no model call.
    if (described == nullptr) co_return target;
    const std::string description = described->description;
    log::info(kTarget, "Using VLM to visually identify: {}", description);

    auto location = co_await client.identify_element(std::move(screenshot), description);
    if (!location) co_return err(fmt::format("VLM element identification failed: {}", location.error().display()));

    // The comparison and the percentage stay in the reply's own (32-bit) precision.
    const float confidence = location->confidence;
    const float percent = confidence * 100.0F;
    // Written as a negated comparison so that a NaN confidence is refused too; exactly 0.5 is
    // accepted.
    if (!(confidence >= kMinLocatorConfidence)) {
        co_return err(fmt::format("Could not reliably locate '{}' (confidence: {:.0f}%): {}", description, percent,
                                  location->description));
    }
    const auto point = located_centre(*location);
    log::info(kTarget, "Visually identified '{}' at ({}, {}) with {:.0f}% confidence", description, point.x, point.y,
              percent);
    co_return ElementTarget(point);
}

}  // namespace kelo::commands::agent
