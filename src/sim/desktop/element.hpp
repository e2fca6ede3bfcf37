// One element of a simulated window's UI Automation tree: what tests build a window's content
// from, and what the simulated UI Automation objects read. Rectangles are screen coordinates,
// as UI Automation reports them. Every member is safe to call from any thread (the desktop's
// lock guards it); handlers run under that lock and may use the desktop and its elements.
//
//   auto& root = desktop->root(hwnd);                     // named by the window title
//   auto& ok = root.add("button", "OK").set_automation_id("1").set_rect({10, 10, 90, 40});
//   ok.support(PatternId::invoke, [&](sim::desktop::Element&, const sim::desktop::PatternCall&) {
//       ...; return ok_result();
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "platform/uia.hpp"
#include "runtime/clock.hpp"
#include "sim/desktop/journal.hpp"
#include "support/result.hpp"

namespace kelo::sim::desktop {

// The simulated desktop is the seam's backend and speaks the seam's types (Hwnd, Rect, HResult)
// unqualified.
using namespace kelo::platform;

namespace detail {
struct State;
}

class Element;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The three fallible steps of a pattern operation.
enum class PatternStep { get_pattern = 0, query_interface = 1, call = 2 };

struct PatternCall {
    PatternId pattern = PatternId::invoke;
    std::u16string value{};  // the text of a Value pattern's SetValue
};

// A pattern method's handler; an error HRESULT fails the call. Without a handler the default
// takes place: Invoke counts, SetValue sets the value, Expand expands, Select selects (and
// unselects the siblings).
using PatternHandler = std::function<support::Result<void, HResult>(Element&, const PatternCall&)>;

// A key event delivered to the focused element of the foreground window.
struct KeyEvent {
    std::uint16_t virtual_key = 0;  // 0 for a Unicode event
    char16_t unit = 0;              // the UTF-16 unit of a Unicode event
    bool unicode = false;
    bool down = true;
    runtime::SteadyTime time{};
};

enum class MouseButton { left, right, middle };

// A completed click (button up over the element that took the button down).
struct ClickEvent {
    MouseButton button = MouseButton::left;
    Point point{};
    runtime::SteadyTime time{};
};

// Returns true when it handled the key (no default typing, no bubbling to the ancestors).
using KeyHandler = std::function<bool(Element&, const KeyEvent&)>;
// Clicks bubble from the element under the pointer to its ancestors until one handles them.
using ClickHandler = std::function<bool(Element&, const ClickEvent&)>;

inline support::Result<void, HResult> handled() { return {}; }

class Element : public std::enable_shared_from_this<Element> {
public:
    Element(detail::State* state, Hwnd window, Element* parent, std::u16string control_type, std::u16string name);
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // --- building: each setter returns the element itself ------------------------------------
    // A new last child (UTF-8 texts).
    Element& add(std::string control_type, std::string name = {});
    Element& set_name(std::string name);
    Element& set_name_units(std::u16string units);  // raw UTF-16, unpaired surrogates allowed
    Element& set_automation_id(std::string id);
    Element& set_class_name(std::string name);
    Element& set_control_type(std::string localized);
    Element& set_rect(Rect rect);
    Element& set_enabled(bool enabled);
    Element& set_offscreen(bool offscreen);
    Element& set_focusable(bool focusable);
    // An edit: typing into it (when it has the focus) changes its value.
    Element& set_editable(bool editable);
    Element& set_value(std::string value);
    // Painted over its rectangle in the framebuffer.
    Element& set_fill(Rgb colour);

    // Offers a pattern (GetCurrentPattern finds it); `handler` replaces the default behaviour.
    // Handlers (patterns, keys, clicks) run under the desktop's lock: they must not block.
    Element& support(PatternId pattern, PatternHandler handler = {});
    Element& withdraw(PatternId pattern);
    // A step of the pattern fails with `code`; hr::ok at the first two steps means "succeeds
    // but returns no object". nullopt clears the switch.
    Element& fail_pattern(PatternId pattern, PatternStep step, std::optional<HResult> code);
    // A property read fails (nullopt clears it).
    Element& fail_property(PropertyId property, std::optional<HResult> code);
    // The walker's GetFirstChildElement(this) / GetNextSiblingElement(this) fail.
    Element& fail_first_child(std::optional<HResult> code);
    Element& fail_next_sibling(std::optional<HResult> code);
    Element& fail_find_first(std::optional<HResult> code);
    Element& fail_set_focus(std::optional<HResult> code);
    Element& on_key(KeyHandler handler);
    Element& on_click(ClickHandler handler);

    // The element and its subtree die: they stay in the tree, but every call on them fails
    // with hr::element_not_available.
    void kill();
    // Takes the element (and its subtree) out of the tree; it dies.
    void remove();

    // --- inspection ---------------------------------------------------------------------------
    std::string name() const;
    std::string automation_id() const;
    std::string control_type() const;
    std::string value() const;
    std::u16string value_units() const;
    bool alive() const;
    bool expanded() const;
    bool selected() const;
    bool enabled() const;
    Rect rect() const;
    Hwnd window() const { return window_; }
    Element* parent() const { return parent_; }
    std::size_t child_count() const;
    Element& child(std::size_t index) const;
    // How often a pattern's method was called (successfully or not).
    std::size_t pattern_calls(PatternId pattern) const;
    // Every key delivered to this element, in order (the last ones, when the desktop's
    // journals have a limit).
    std::vector<KeyEvent> keys() const;
    // Whether the element holds the keyboard focus of its window.
    bool has_focus() const;

    // --- the simulator's own: what its parts read and change under the desktop's lock -------
    struct PatternState {
        PatternHandler handler;
        std::optional<HResult> failures[3];
        std::size_t calls = 0;
    };

    detail::State* state_;
    Hwnd window_;
    Element* parent_;
    std::vector<std::shared_ptr<Element>> children_;
    std::size_t index_in_parent_ = 0;  // so the walker's next-sibling step is direct

    std::u16string name_;
    bool name_from_title_ = false;  // a window's root reads the window title
    std::u16string automation_id_;
    std::u16string class_name_;
    std::u16string control_type_;
    std::optional<Rect> rect_;  // a root without one reports the window rectangle
    bool enabled_ = true;
    bool offscreen_ = false;
    bool focusable_ = true;
    bool editable_ = false;
    std::u16string value_;
    std::optional<Rgb> fill_;
    bool alive_ = true;
    bool expanded_ = false;
    bool selected_ = false;

    std::map<PatternId, PatternState> patterns_;
    std::map<PropertyId, HResult> property_failures_;
    std::optional<HResult> first_child_failure_;
    std::optional<HResult> next_sibling_failure_;
    std::optional<HResult> find_first_failure_;
    std::optional<HResult> set_focus_failure_;
    KeyHandler key_handler_;
    ClickHandler click_handler_;
    Journal<KeyEvent> keys_;

    void kill_locked();
    std::size_t child_count_locked() const { return children_.size(); }
    const std::shared_ptr<Element>& child_locked(std::size_t index) const { return children_[index]; }
};

}  // namespace kelo::sim::desktop
