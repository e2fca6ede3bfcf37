/*
 * Turns an element target into a screen point, with one visitor overload for each kind of target.
 * Names and automation ids are looked up in the given tree from the strictest match to the
 * loosest, and the first hit ends the search. A miss returns a message instead of a point. The
 * point is not compared with the screen or the window here; the executor does that before it sends
 * input.
 */
#include "commands/agent/resolver.hpp"

#include <variant>

#include <fmt/format.h>

#include "commands/agent/log_target.hpp"
#include "log/log.hpp"
#include "support/text.hpp"

namespace kelo::commands::agent {

namespace target = kelo::agent::target;
using support::err;
using uia::tree::UiaNode;

namespace {

using Resolved = support::Result<ScreenPoint, std::string>;

ScreenPoint centre_of(const UiaNode& node) {
    const platform::Point point = node.centre_point();
    return ScreenPoint{point.x, point.y};
}

struct Resolve {
    const UiaNode& root;

    Resolved operator()(const target::ByName& t) const {
        // Exact first, so that of "Save" and "Save As" the one the model named wins.
        if (const UiaNode* node = root.find_by_name(t.name)) {
            const ScreenPoint p = centre_of(*node);
            log::info(kTarget, "Found element by exact name '{}' at ({}, {})", t.name, p.x, p.y);
            return p;
        }
        // Both looser passes take the lower-cased name, so it is made once, and only after the
        // exact pass has failed.
        const std::string lower = support::to_lower_full(t.name);
        if (const UiaNode* node = root.find_by_name_ci(lower)) {
            const ScreenPoint p = centre_of(*node);
            log::info(kTarget, "Found element by fuzzy name '{}' at ({}, {})", t.name, p.x, p.y);
            return p;
        }
        // The loosest pass comes last: "save" can reach "Save As" here only when no element
        // matched as "Save" in the passes above.
        if (const UiaNode* node = root.find_by_name_contains(lower)) {
            const ScreenPoint p = centre_of(*node);
            log::info(kTarget, "Found element containing '{}' at ({}, {})", t.name, p.x, p.y);
            return p;
        }
        return err(fmt::format("Element not found by name: '{}'. Check the UI tree for available elements.", t.name));
    }

    Resolved operator()(const target::ByAutomationId& t) const {
        if (const UiaNode* node = root.find_by_automation_id(t.automation_id)) {
            const ScreenPoint p = centre_of(*node);
            log::info(kTarget, "Found element by automation ID '{}' at ({}, {})", t.automation_id, p.x, p.y);
            return p;
        }
        // No containment pass: ids are opaque, and "1" would match half of a dialog.
        if (const UiaNode* node = root.find_by_automation_id_ci(support::to_lower_full(t.automation_id))) {
            const ScreenPoint p = centre_of(*node);
            log::info(kTarget, "Found element by fuzzy automation ID '{}' at ({}, {})", t.automation_id, p.x, p.y);
            return p;
        }
        return err(fmt::format("Element not found by automation ID: '{}'. Check the UI tree for available IDs.",
                               t.automation_id));
    }

    // Takes the point as given, whether the model named it or the visual locator computed it, and
    // does not consult the tree.
    Resolved operator()(const target::ByCoordinates& t) const {
        log::info(kTarget, "Using direct coordinates ({}, {})", t.x, t.y);
        return ScreenPoint{t.x, t.y};
    }

    // resolve_visual_target replaces descriptions with coordinates before this stage. One that
    // still arrives has no position to look up, so it ends in an error and not in a guessed point.
    Resolved operator()(const target::ByDescription& t) const {
        return err(fmt::format("Visual target '{}' was not pre-resolved. This is a bug - please report it.",
                               t.description));
    }

    Resolved operator()(const target::ByIndex& t) const {
        const auto candidates = root.find_by_control_type(t.control_type);
        // The index counts from zero and this check guards the subscript below. With three
        // candidates, index 2 is the last valid one and index 3 is refused; with none, index 0 is
        // refused as well.
        if (t.index >= candidates.size()) {
            return err(fmt::format("No {} at index {} (found {} total)", t.control_type, t.index, candidates.size()));
        }
        const ScreenPoint p = centre_of(*candidates[t.index]);
        log::info(kTarget, "Found {} at index {} at ({}, {})", t.control_type, t.index, p.x, p.y);
        return p;
    }
};

}  // namespace

Resolved resolve_element_target(const kelo::agent::ElementTarget& target, const UiaNode& root) {
    // The visitor only borrows the tree, and the point is returned by value, so the tree need not
    // outlive this call. A target kind without an overload in Resolve does not compile.
    return std::visit(Resolve{root}, target);
}

}  // namespace kelo::commands::agent
