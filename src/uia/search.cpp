// The searches over a snapshot: selector matching, strict and relaxed, and the plain searches
// by name, automation id and control type. Pure functions; nothing here can fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"
#include "uia/element_selector.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::tree {

namespace {

// An empty needle is found in every haystack, so callers that must not match on empty text have to
// rule it out first.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The selector's conditions, lower-cased once per search rather than once per node.
class Conditions {
public:
    explicit Conditions(const ElementSelector& selector)
        : automation_id_(lowered(selector.automation_id)),
          name_(lowered(selector.name)),
          class_name_(lowered(selector.class_name)),
          control_type_(lowered(selector.control_type)) {}

    // Every condition present must hold. A disabled node never matches, but an off-screen one can,
    // unlike in the plain searches below. The selector's `index` and `parent` play no part here.
    bool hold(const UiaNode& node) const {
        if (!node.is_enabled) return false;
        if (automation_id_) {
            // The id must be equal as a whole, ignoring case; a part of it is not enough.
            if (node.automation_id.empty() || support::to_lower_full(node.automation_id) != *automation_id_) return false;
        }
        if (name_) {
            // Without this check an unnamed node would match any wanted name, since the test below
            // also looks for the node's name inside the wanted one.
            if (node.name.empty()) return false;
            const std::string name = support::to_lower_full(node.name);
            // Either text may contain the other: "save" matches a node named "Save As", and "save
            // as" matches a node named "Save".
            if (!contains(name, *name_) && !contains(*name_, name)) return false;
        }
        if (class_name_) {
            // This goes one way only: "button" matches the class "MyButton", but "mybutton" does
            // not match "Button".
            if (node.class_name.empty() || !contains(support::to_lower_full(node.class_name), *class_name_)) return false;
        }
        if (control_type_) {
            // A node with an empty control type needs no check of its own, because the wanted text
            // is never empty.
            if (!contains(support::to_lower_full(node.control_type), *control_type_)) return false;
        }
        return true;
    }

private:
    // A field places a condition only when present and not empty.
    static std::optional<std::string> lowered(const std::optional<std::string>& field) {
        if (!field || field->empty()) return std::nullopt;
        return support::to_lower_full(*field);
    }

    // Each field is either absent, meaning no condition, or lower-cased text that hold() compares
    // with the node's lower-cased text.
    std::optional<std::string> automation_id_;
    std::optional<std::string> name_;
    std::optional<std::string> class_name_;
    std::optional<std::string> control_type_;
};

// Depth-first, a node before its children: the first node for which `found` holds.
template <class Test>
const UiaNode* first_in_order(const UiaNode& node, const Test& found) {
    // The result points into the tree itself, so it is valid only while that tree stays alive and
    // unchanged.
    if (found(node)) return &node;
    for (const UiaNode& child : node.children) {
        if (const UiaNode* hit = first_in_order(child, found)) return hit;
    }
    return nullptr;
}

bool qualifies(const UiaNode& node) { return node.is_enabled && !node.is_offscreen; }

}  // namespace

bool UiaNode::matches_selector(const ElementSelector& selector) const { return Conditions(selector).hold(*this); }

// The search starts with this node itself and gives null when nothing matches.
const UiaNode* UiaNode::find_by_selector(const ElementSelector& selector) const {
    const Conditions conditions(selector);
    if (!selector.index) return first_in_order(*this, [&](const UiaNode& node) { return conditions.hold(node); });
    // The index-th match in traversal order: count the matches as they come.
    std::uint64_t matches_before = 0;
    // With index 2, the first two matches raise the counter to 2 and are passed over, and the
    // third is returned. With fewer than three matches the result is null.
    return first_in_order(*this, [&](const UiaNode& node) {
        if (!conditions.hold(node)) return false;
        if (matches_before == *selector.index) return true;
        ++matches_before;
        return false;
    });
}

// Tries ever looser selectors and returns the first hit, so a strict match always wins over a
// relaxed one.
const UiaNode* UiaNode::find_by_selector_relaxed(const ElementSelector& selector) const {
    if (const UiaNode* node = find_by_selector(selector)) return node;

    // `index` is left out as well as `parent`: if index 5 is wanted and only two nodes match, the
    // search at this step gives the first of them.
    const ElementSelector without_parent{.name = selector.name,
                                         .class_name = selector.class_name,
                                         .automation_id = selector.automation_id,
                                         .control_type = selector.control_type};
    // Without an index the strict search above already was this search.
    if (selector.index) {
        if (const UiaNode* node = find_by_selector(without_parent)) return node;
    }
    if (selector.automation_id) {
        // With the id alone, a different name, class or control type no longer rules the node out.
        if (const UiaNode* node = find_by_selector({.automation_id = selector.automation_id})) return node;
    }
    if (selector.name) {
        // The last attempt drops the id and the class name but keeps the control type, as names
        // are matched loosely.
        if (const UiaNode* node = find_by_selector({.name = selector.name, .control_type = selector.control_type})) {
            return node;
        }
    }
    return nullptr;
}

const UiaNode* UiaNode::find_by_name(std::string_view wanted) const {
    return first_in_order(*this, [&](const UiaNode& node) { return qualifies(node) && node.name == wanted; });
}

// Only the node's name is lower-cased here, so the caller must pass lower-case text; "OK" would
// find nothing, "ok" finds a node named "OK".
const UiaNode* UiaNode::find_by_name_ci(std::string_view lower_name) const {
    return first_in_order(*this, [&](const UiaNode& node) {
        return qualifies(node) && support::to_lower_full(node.name) == lower_name;
    });
}

const UiaNode* UiaNode::find_by_name_contains(std::string_view lower_text) const {
    return first_in_order(*this, [&](const UiaNode& node) {
        return qualifies(node) && !node.name.empty() && contains(support::to_lower_full(node.name), lower_text);
    });
}

const UiaNode* UiaNode::find_by_automation_id(std::string_view wanted) const {
    return first_in_order(*this, [&](const UiaNode& node) { return qualifies(node) && node.automation_id == wanted; });
}

const UiaNode* UiaNode::find_by_automation_id_ci(std::string_view lower_automation_id) const {
    return first_in_order(*this, [&](const UiaNode& node) {
        return qualifies(node) && support::to_lower_full(node.automation_id) == lower_automation_id;
    });
}

// Lower-cases the argument itself, so any case will do. The type must be equal as a whole, not
// contained as in a selector.
std::vector<const UiaNode*> UiaNode::find_by_control_type(std::string_view control_type) const {
    std::vector<const UiaNode*> found;
    collect_by_control_type(support::to_lower_full(control_type), found);
    return found;
}

void UiaNode::collect_by_control_type(std::string_view lower_control_type, std::vector<const UiaNode*>& out) const {
    // A disabled or off-screen node is left out, yet its children are still visited. Parents come
    // before their children in the list.
    if (qualifies(*this) && support::to_lower_full(control_type) == lower_control_type) out.push_back(this);
    for (const UiaNode& child : children) child.collect_by_control_type(lower_control_type, out);
}

}  // namespace kelo::uia::tree
