/*
 * Builds, changes and reads the element tree of a simulated window. Parents own their children
 * through shared_ptr, while the link back to the parent is a plain pointer. The public methods
 * here take the desktop's mutex directly and not through State::lock(), so none of them first
 * opens the windows of due launches. The mutex is recursive, which lets a handler that already
 * runs under it call these methods.
 */
#include "sim/desktop/element.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using detail::to_units;
using detail::to_utf8;

// Needs a state whose options are already set, since the key journal takes its limit from them
// here. Takes no lock itself; add() calls it with the lock held.
Element::Element(detail::State* state, Hwnd window, Element* parent, std::u16string control_type, std::u16string name)
    : state_(state),
      window_(window),
      parent_(parent),
      name_(std::move(name)),
      control_type_(std::move(control_type)),
      keys_(state->options.journal_limit) {}

Element& Element::add(std::string control_type, std::string name) {
    std::lock_guard lock(state_->mutex);
    // Shared ownership is required, not just convenient: remove() calls shared_from_this().
    auto child = std::make_shared<Element>(state_, window_, this, to_units(control_type), to_units(name));
    // The size before the push is the new child's position: with two children present it gets
    // index 2.
    child->index_in_parent_ = children_.size();
    children_.push_back(child);
    // The reference survives later growth of children_, which moves only the pointers, but not the
    // element's destruction after remove().
    return *child;
}

// Runs the body under the lock and returns the element for chaining. A body may hold several
// statements split by semicolons, but a comma outside parentheses would be taken as another macro
// argument.
#define KELO_SIM_SETTER(signature, body)          \
    Element& Element::signature {                 \
        std::lock_guard lock(state_->mutex);      \
        body;                                     \
        return *this;                             \
    }

// An explicit name ends the link to the window title, so a root named here no longer follows it.
KELO_SIM_SETTER(set_name(std::string name), name_ = to_units(name); name_from_title_ = false)
KELO_SIM_SETTER(set_name_units(std::u16string units), name_ = std::move(units); name_from_title_ = false)
KELO_SIM_SETTER(set_automation_id(std::string id), automation_id_ = to_units(id))
KELO_SIM_SETTER(set_class_name(std::string name), class_name_ = to_units(name))
KELO_SIM_SETTER(set_control_type(std::string localized), control_type_ = to_units(localized))
KELO_SIM_SETTER(set_rect(Rect rect), rect_ = rect)
KELO_SIM_SETTER(set_enabled(bool enabled), enabled_ = enabled)
KELO_SIM_SETTER(set_offscreen(bool offscreen), offscreen_ = offscreen)
KELO_SIM_SETTER(set_focusable(bool focusable), focusable_ = focusable)
KELO_SIM_SETTER(set_editable(bool editable), editable_ = editable)
KELO_SIM_SETTER(set_value(std::string value), value_ = to_units(value))
KELO_SIM_SETTER(set_fill(Rgb colour), fill_ = colour)
KELO_SIM_SETTER(support(PatternId pattern, PatternHandler handler), patterns_[pattern].handler = std::move(handler))
KELO_SIM_SETTER(withdraw(PatternId pattern), patterns_.erase(pattern))
KELO_SIM_SETTER(fail_pattern(PatternId pattern, PatternStep step, std::optional<HResult> code),
                patterns_[pattern].failures[static_cast<int>(step)] = code)
KELO_SIM_SETTER(fail_first_child(std::optional<HResult> code), first_child_failure_ = code)
KELO_SIM_SETTER(fail_next_sibling(std::optional<HResult> code), next_sibling_failure_ = code)
KELO_SIM_SETTER(fail_find_first(std::optional<HResult> code), find_first_failure_ = code)
KELO_SIM_SETTER(fail_set_focus(std::optional<HResult> code), set_focus_failure_ = code)
KELO_SIM_SETTER(on_key(KeyHandler handler), key_handler_ = std::move(handler))
KELO_SIM_SETTER(on_click(ClickHandler handler), click_handler_ = std::move(handler))

#undef KELO_SIM_SETTER

Element& Element::fail_property(PropertyId property, std::optional<HResult> code) {
    std::lock_guard lock(state_->mutex);
    if (code) {
        property_failures_[property] = *code;
    } else {
        // A missing entry means the read succeeds, so clearing erases it.
        property_failures_.erase(property);
    }
    return *this;
}

// The caller must hold the lock.
void Element::kill_locked() {
    alive_ = false;
    for (auto& child : children_) child->kill_locked();
}

void Element::kill() {
    std::lock_guard lock(state_->mutex);
    kill_locked();
}

void Element::remove() {
    std::lock_guard lock(state_->mutex);
    kill_locked();
    // A root has no parent to leave, so it only dies.
    if (!parent_) return;
    // Declared after the lock, so if this is the last reference the element is destroyed before
    // the mutex is released.
    auto self = shared_from_this();  // keeps this element alive until the call ends
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    // Closes the gap so each index matches its position again: removing B from A, B, C moves C
    // from 2 to 1.
    for (std::size_t i = 0; i < siblings.size(); ++i) siblings[i]->index_in_parent_ = i;
}

std::string Element::name() const {
    std::lock_guard lock(state_->mutex);
    return to_utf8(state_->element_name(*this));
}

std::string Element::automation_id() const {
    std::lock_guard lock(state_->mutex);
    return to_utf8(automation_id_);
}

std::string Element::control_type() const {
    std::lock_guard lock(state_->mutex);
    return to_utf8(control_type_);
}

std::string Element::value() const {
    std::lock_guard lock(state_->mutex);
    return to_utf8(value_);
}

std::u16string Element::value_units() const {
    std::lock_guard lock(state_->mutex);
    return value_;
}

bool Element::alive() const {
    std::lock_guard lock(state_->mutex);
    return alive_;
}

bool Element::expanded() const {
    std::lock_guard lock(state_->mutex);
    return expanded_;
}

bool Element::selected() const {
    std::lock_guard lock(state_->mutex);
    return selected_;
}

bool Element::enabled() const {
    std::lock_guard lock(state_->mutex);
    return enabled_;
}

Rect Element::rect() const {
    std::lock_guard lock(state_->mutex);
    return state_->element_rect(*this);
}

std::size_t Element::child_count() const {
    std::lock_guard lock(state_->mutex);
    return children_.size();
}

Element& Element::child(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    // An index past the end throws std::out_of_range, unlike child_locked(), which does not check.
    return *children_.at(index);
}

std::size_t Element::pattern_calls(PatternId pattern) const {
    std::lock_guard lock(state_->mutex);
    auto it = patterns_.find(pattern);
    // Withdrawing a pattern erases its entry, count included, so it then reads 0.
    return it == patterns_.end() ? 0 : it->second.calls;
}

std::vector<KeyEvent> Element::keys() const {
    std::lock_guard lock(state_->mutex);
    return keys_.entries();
}

bool Element::has_focus() const {
    std::lock_guard lock(state_->mutex);
    const detail::Window* w = state_->find(window_);
    // An expired focus locks to null and so matches no element. The window need not be in the
    // foreground.
    return w && w->focused.lock().get() == this;
}

}  // namespace kelo::sim::desktop
