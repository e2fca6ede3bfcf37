// Reading another application's window through UI Automation: a bounded snapshot of its
// element tree as plain records, the text dump of a snapshot that model prompts and the agent
// receive, the searches over a snapshot, and two lookups that return a live element instead.
//
//   auto reader = uia::tree::UiaTreeReader::create();            // on a blocking worker thread
//   auto tree = uia::tree::read_tree(*reader, hwnd);
//   std::string text;
//   tree->root.write_text(0, text);
//   const UiaNode* ok = tree->root.find_by_selector_relaxed({.name = "OK"});
//
// Everything here is synchronous. The reader and the live elements it returns belong to the
// thread that created them; snapshots hold no UI Automation object and go anywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "platform/uia.hpp"
#include "support/result.hpp"
#include "uia/element_selector.hpp"

namespace kelo::uia::tree {

// The deepest level read (the window element is level 0) and the most elements read; what
// lies beyond either becomes a placeholder.
inline constexpr std::size_t kMaxDepth = 10;
inline constexpr std::size_t kMaxElements = 1000;
// The deepest level the text dump prints.
inline constexpr std::size_t kMaxTextDepth = 6;

// A live UI Automation element, owned by the caller and used only on its thread.
using LiveElement = std::shared_ptr<platform::UiaElement>;

// The centre of an element's bounding rectangle in screen coordinates.
struct ElementCentre {
    double x = 0;
    double y = 0;
};

// A snapshot of one element and its subtree. An unreadable property keeps its default: empty
// texts, "Unknown" for the control type, a zero rectangle, disabled and off-screen.
struct UiaNode {
    std::string name;
    std::string automation_id;
    std::string class_name;
    std::string control_type;  // the localized control type, such as "button"
    std::vector<UiaNode> children;
    // The parent's texts, each present only when not empty.
    std::optional<std::string> parent_name;
    std::optional<std::string> parent_class_name;
    std::optional<std::string> parent_automation_id;
    // "Main > Toolbar > Save"; present in every node that was read, absent in a placeholder.
    std::optional<std::string> path;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool is_enabled = false;
    bool is_offscreen = true;

    // Stands for an element past the walk's limits: control type "...", disabled and
    // off-screen, so no search returns it and the dump never prints it.
    static UiaNode placeholder();

    // The centre of the bounding rectangle, x + width × 0.5 and y + height × 0.5.
    ElementCentre centre() const;
    // That centre as the pixel a click goes to: each coordinate truncated toward zero and
    // saturated to 32 bits (not-a-number becomes 0), so a rectangle far off any screen never
    // wraps.
    platform::Point centre_point() const;

    // Appends one line per enabled, on-screen element down to kMaxTextDepth: two blanks per
    // level, the control type, then ` "name"` and ` [automation id]` when not empty, both with
    // the debug quoting's escapes (a line break as \n, a quote as \"), so no name spans lines. An
    // off-screen element hides its whole subtree; a disabled one only its own line.
    void write_text(std::size_t depth, std::string& out) const;

    // --- the searches: depth-first, a node before its children; nodes that do not qualify
    // are still descended into. Results point into this snapshot.

    // Enabled, and every selector field that is present and not empty fits (compared after
    // full Unicode lower-casing): automation id equal; name contained either way (an empty
    // node name fails); class name and control type contained in the node's.
    bool matches_selector(const ElementSelector& selector) const;
    // The first match, or with an index the index-th (from 0); nullptr when there is none.
    const UiaNode* find_by_selector(const ElementSelector& selector) const;
    // The strict search, then the first match of reduced selectors: without parent and
    // index; the automation id alone (when the selector has one); the name with the control
    // type (when it has a name).
    const UiaNode* find_by_selector_relaxed(const ElementSelector& selector) const;

    // The plain searches consider only enabled, on-screen nodes. The _ci and _contains
    // searches and collect_by_control_type expect their text already lower-cased.
    const UiaNode* find_by_name(std::string_view name) const;
    const UiaNode* find_by_name_ci(std::string_view lower_name) const;
    // The first node with a non-empty name whose lower-cased name contains the text.
    const UiaNode* find_by_name_contains(std::string_view lower_text) const;
    const UiaNode* find_by_automation_id(std::string_view automation_id) const;
    const UiaNode* find_by_automation_id_ci(std::string_view lower_automation_id) const;
    // Every node whose lower-cased control type equals the lower-cased text.
    std::vector<const UiaNode*> find_by_control_type(std::string_view control_type) const;
    void collect_by_control_type(std::string_view lower_control_type, std::vector<const UiaNode*>& out) const;

    friend bool operator==(const UiaNode&, const UiaNode&) = default;
};

// The snapshot of one window: its root and the number of elements the walk visited,
// placeholders included.
struct UiaTree {
    UiaNode root;
    std::size_t element_count = 0;
};

// The UI Automation object and its control-view walker, for one operation or a short run of
// operations on the thread that created them.
class UiaTreeReader {
public:
    // Fails with "Failed to create UIAutomation: {}" or "Failed to get tree walker: {}".
    static support::Result<UiaTreeReader, error::AgentError> create();

    platform::UiAutomation& automation() const { return *automation_; }
    platform::UiaTreeWalker& walker() const { return *walker_; }

private:
    UiaTreeReader(std::shared_ptr<platform::UiAutomation> automation, std::shared_ptr<platform::UiaTreeWalker> walker)
        : automation_(std::move(automation)), walker_(std::move(walker)) {}

    std::shared_ptr<platform::UiAutomation> automation_;
    std::shared_ptr<platform::UiaTreeWalker> walker_;
};

// The snapshot of the window, or of its active popup when it has one. Fails only when the
// window's element cannot be had ("Failed to get element from handle: {}").
support::Result<UiaTree, error::AgentError> read_tree(UiaTreeReader& reader, platform::Hwnd window);

// The first element of the window's (or its active popup's) subtree whose automation id,
// name and class name equal the selector's, each compared only when present and not empty;
// the other selector fields are not used.
support::Result<LiveElement, error::AgentError> find_first(UiaTreeReader& reader, platform::Hwnd window,
                                                           const ElementSelector& selector);

// The element at a screen point; each coordinate is truncated toward zero and saturated to
// 32 bits (not-a-number becomes 0).
support::Result<LiveElement, error::AgentError> element_at_point(UiaTreeReader& reader, double x, double y);

}  // namespace kelo::uia::tree
