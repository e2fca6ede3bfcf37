/*
 * Turns a window handle into either a bounded snapshot of plain records or one live element found
 * by property or by screen position. The snapshot and the property search both switch to the
 * window's active popup first, then fetch that window's element as their root. A snapshot is a
 * depth-first recursion between two methods that share one running count, so the size limit covers
 * the whole tree. Failing to get the root is an error, while a failed read below it leaves a
 * default value or a shorter child list.
 */
#include "uia/tree.hpp"

#include <cstdint>
#include <utility>

#include "log/log.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"
#include "system/window.hpp"
#include "uia/automation.hpp"

namespace kelo::uia::tree {

using detail::failure;
using detail::kNoObject;
using error::AgentError;
using platform::Hwnd;
using platform::PropertyId;
using support::err;

namespace {

constexpr std::string_view kTarget = "kelo_lib::uia::tree";

// A successful call that carries no element gets the same error prefix as a failed one, so callers
// can dereference the result without a null check.
support::Result<LiveElement, AgentError> element_of_window(UiaTreeReader& reader, Hwnd window) {
    auto element = reader.automation().element_from_handle(window);
    if (!element) return err(failure("Failed to get element from handle: {}", element.error()));
    if (!*element) return err(failure("Failed to get element from handle: {}", kNoObject));
    return std::move(*element);
}

// The fallback stands in only for a failed read. A text that was read as empty stays empty, so a
// control type can be "" as well as "Unknown".
std::string text_or(support::Result<std::u16string, platform::Error> read, std::string_view fallback) {
    if (!read) return std::string(fallback);
    return support::utf16_to_utf8(*read);
}

std::optional<std::string> unless_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The running count and what every step needs; one per read.
struct Walk {
    platform::UiaTreeWalker& walker;
    std::size_t count = 0;

    UiaNode visit(const LiveElement& element, std::size_t depth, std::optional<std::string> parent_name,
                  std::optional<std::string> parent_class_name, std::optional<std::string> parent_automation_id,
                  const std::string& parent_path);
    void visit_children(const LiveElement& element, std::size_t depth, UiaNode& node);
};

// Counts first and checks the limits afterwards, so placeholders are counted too. An element at
// level 10 is still read and each of its children at level 11 becomes a placeholder; likewise the
// 1000th element is read and the 1001st is not.
UiaNode Walk::visit(const LiveElement& element, std::size_t depth, std::optional<std::string> parent_name,
                    std::optional<std::string> parent_class_name, std::optional<std::string> parent_automation_id,
                    const std::string& parent_path) {
    ++count;
    if (depth > kMaxDepth || count > kMaxElements) return UiaNode::placeholder();

    UiaNode node;
    node.name = text_or(element->current_name(), "");
    node.automation_id = text_or(element->current_automation_id(), "");
    node.class_name = text_or(element->current_class_name(), "");
    node.control_type = text_or(element->current_localized_control_type(), "Unknown");
    node.is_enabled = element->current_is_enabled().value_or(false);
    // A failed read counts as off-screen, which keeps this element and everything below it out of
    // the text dump.
    node.is_offscreen = element->current_is_offscreen().value_or(true);
    if (auto rect = element->current_bounding_rectangle()) {
        node.x = rect->left;
        node.y = rect->top;
        // In double precision: the difference of two extreme coordinates does not fit 32 bits.
        node.width = static_cast<double>(rect->right) - static_cast<double>(rect->left);
        node.height = static_cast<double>(rect->bottom) - static_cast<double>(rect->top);
    }
    node.parent_name = std::move(parent_name);
    node.parent_class_name = std::move(parent_class_name);
    node.parent_automation_id = std::move(parent_automation_id);

    // The parent path is empty for the root, and also below a parent whose own path is empty; the
    // path then starts with the bare name. Otherwise an unnamed element is shown by its control
    // type: "Main", an unnamed "pane" and "Save" give "Main > pane > Save".
    if (parent_path.empty()) {
        node.path = node.name;
    } else {
        const std::string& label = node.name.empty() ? node.control_type : node.name;
        node.path = parent_path + " > " + label;
    }

    // Must come after the texts and the path are filled in, because the children take their parent
    // fields and path prefix from this node.
    visit_children(element, depth, node);
    return node;
}

void Walk::visit_children(const LiveElement& element, std::size_t depth, UiaNode& node) {
    auto first = walker.get_first_child_element(element);
    // A failed lookup is treated like an element without children: the node stays, as a leaf.
    if (!first || !*first) return;
    LiveElement child = std::move(*first);
    while (child) {
        // Reading the process id proves the element is still there; a vanished child ends the
        // list (the children read so far stay).
        if (!child->current_process_id()) return;
        // Past the element limit the list ends with this one placeholder: the remaining
        // siblings are neither visited nor counted.
        const bool past_limit = count >= kMaxElements;
        // The limit was sampled before this call because the visit raises the count, often by a
        // whole subtree. If the count passes 1000 inside that subtree, this list still goes on to
        // its next sibling and ends with a placeholder of its own. The final count can therefore
        // exceed 1000 by one for each level still open.
        node.children.push_back(visit(child, depth + 1, unless_empty(node.name), unless_empty(node.class_name),
                                      unless_empty(node.automation_id), *node.path));
        if (past_limit) return;
        auto next = walker.get_next_sibling_element(child);
        if (!next) return;
        child = std::move(*next);
    }
}

}  // namespace

UiaNode UiaNode::placeholder() {
    UiaNode node;
    node.control_type = "...";
    return node;
}

ElementCentre UiaNode::centre() const { return {x + width * 0.5, y + height * 0.5}; }

// A rectangle with x = 10 and width = 25 has its centre at 22.5 and gives pixel 22; x = -10 with
// width = 5 gives -7.5 and so -7.
platform::Point UiaNode::centre_point() const {
    const ElementCentre c = centre();
    return {support::saturating_cast<std::int32_t>(c.x), support::saturating_cast<std::int32_t>(c.y)};
}

support::Result<UiaTreeReader, AgentError> UiaTreeReader::create() {
    KELO_TRY(automation, detail::create_automation());
    // The control view leaves out elements that UI Automation does not class as controls, so
    // snapshots do not contain them.
    auto walker = automation->control_view_walker();
    if (!walker) return err(failure("Failed to get tree walker: {}", walker.error()));
    if (!*walker) return err(failure("Failed to get tree walker: {}", kNoObject));
    return UiaTreeReader(std::move(automation), std::move(*walker));
}

support::Result<UiaTree, AgentError> read_tree(UiaTreeReader& reader, Hwnd window) {
    Hwnd chosen = window;
    if (const auto popup = system::window::active_popup(window)) {
        // The popup replaces the window for the whole read: it becomes level 0, and the main
        // window is not walked as well.
        chosen = *popup;
        log::debug(kTarget, "UIA: Reading tree from active popup {} instead of main window {}", chosen, window);
    }
    KELO_TRY(root, element_of_window(reader, chosen));
    Walk walk{reader.walker()};
    UiaTree tree;
    tree.root = walk.visit(root, 0, std::nullopt, std::nullopt, std::nullopt, std::string());
    // Read only after the walk has returned, when the count is final.
    tree.element_count = walk.count;
    return tree;
}

// Asks UI Automation to search the live tree instead of walking it here, so the snapshot's depth
// and element limits do not apply.
support::Result<LiveElement, AgentError> find_first(UiaTreeReader& reader, Hwnd window,
                                                    const ElementSelector& selector) {
    Hwnd chosen = window;
    if (const auto popup = system::window::active_popup(window)) {
        chosen = *popup;
        log::debug(kTarget, "UIA: FindFirst from active popup {} instead of main window {}", chosen, window);
    }
    KELO_TRY(root, element_of_window(reader, chosen));

    std::vector<std::shared_ptr<platform::UiaCondition>> conditions;
    // Success does not mean that a condition was added: an absent or empty value succeeds and
    // leaves the list as it was. That is why the list is checked for emptiness after the three
    // calls.
    const auto add_condition = [&](PropertyId property, const std::optional<std::string>& value,
                                   fmt::format_string<std::string> message) -> support::Result<void, AgentError> {
        if (!value || value->empty()) return {};
        auto condition = reader.automation().create_property_condition(property, support::utf8_to_utf16(*value));
        if (!condition) return err(failure(message, condition.error()));
        if (!*condition) return err(failure(message, kNoObject));
        conditions.push_back(std::move(*condition));
        return {};
    };
    KELO_TRY_VOID(add_condition(PropertyId::automation_id, selector.automation_id,
                                "Failed to create AutomationId condition: {}"));
    KELO_TRY_VOID(add_condition(PropertyId::name, selector.name, "Failed to create Name condition: {}"));
    KELO_TRY_VOID(add_condition(PropertyId::class_name, selector.class_name, "Failed to create ClassName condition: {}"));
    // A selector that sets only other fields, such as the control type, ends here. The code below
    // takes the front of the list and needs at least one entry.
    if (conditions.empty()) return err(AgentError::ui_automation("Selector has no usable property for FindFirst"));

    std::shared_ptr<platform::UiaCondition> condition = conditions.front();
    // Folds the list from the left: three conditions become (first AND second) AND third, and a
    // single one is used as it stands.
    for (std::size_t i = 1; i < conditions.size(); ++i) {
        auto both = reader.automation().create_and_condition(condition, conditions[i]);
        if (!both) return err(failure("Failed to create AND condition: {}", both.error()));
        if (!*both) return err(failure("Failed to create AND condition: {}", kNoObject));
        condition = std::move(*both);
    }

    auto found = root->find_first(platform::TreeScope::subtree, condition);
    if (!found) return err(failure("FindFirst failed: {}", found.error()));
    // A search that yields no element is also an error, told apart from a failed call only by its
    // text.
    if (!*found) return err(failure("FindFirst failed: {}", kNoObject));
    return std::move(*found);
}

// Out-of-range input is clamped, not refused: x = 3000000000 looks at 2147483647, and -0.5 looks
// at 0.
support::Result<LiveElement, AgentError> element_at_point(UiaTreeReader& reader, double x, double y) {
    const platform::Point point{support::saturating_cast<std::int32_t>(x), support::saturating_cast<std::int32_t>(y)};
    auto element = reader.automation().element_from_point(point);
    if (!element) return err(failure("Failed to get element at point: {}", element.error()));
    if (!*element) return err(failure("Failed to get element at point: {}", kNoObject));
    return std::move(*element);
}

void UiaNode::write_text(std::size_t depth, std::string& out) const {
    if (is_offscreen) return;
    if (is_enabled) {
        // An application names its elements, and words their control types, as it likes: every
        // text of the line is escaped as the debug quoting does, so that a line break or a quote
        // in one cannot forge lines of the text.
        const auto escaped = [&out](std::string_view text) {
            // The quoted text has one quote at each end; dropping the first and last characters
            // keeps the escapes without the quotes.
            const std::string quoted = support::debug_quote(text);
            out.append(quoted, 1, quoted.size() - 2);
        };
        out.append(2 * depth, ' ');
        escaped(control_type);
        if (!name.empty()) {
            out += ' ';
            out += support::debug_quote(name);
        }
        if (!automation_id.empty()) {
            out += " [";
            escaped(automation_id);
            out += ']';
        }
        out += '\n';
    }
    // A node at level 6 is printed but its children are not. Children of a disabled node keep
    // their own level, so their indentation can jump by more than one step.
    if (depth >= kMaxTextDepth) return;
    for (const UiaNode& child : children) child.write_text(depth + 1, out);
}

}  // namespace kelo::uia::tree
