// Simulated input: every SendInput record is journalled with the time; inserted keys go to the
// focused element of the foreground window, mouse buttons activate and focus what lies under
// the pointer.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

namespace {

// A batch passes through send_input, which settles how many records get in, journals them all,
// then delivers the accepted ones in order. A key updates the held keys, is logged at its target
// element and climbs the parents' handlers before it edits text; a mouse record moves the pointer
// first, then records a wheel turn, then handles a button. Held keys, pointer and pressed elements
// stay in the shared state between records, so Shift down followed by A down types "A".
constexpr std::uint16_t kVkBack = 0x08;
constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kVkMenu = 0x12;
constexpr std::uint16_t kVkSpace = 0x20;

// Where the pointer stands for a point: the point itself on a monitor, else the nearest pixel of
// the nearest monitor (Windows lets it stand nowhere else), else the origin without a monitor.
// A monitor without an area has no pixel to stand on.
Point held_to_monitors(std::int64_t x, std::int64_t y, const std::vector<Rect>& monitors) {
    std::optional<Point> nearest;
    std::int64_t best = 0;
    for (const Rect& m : monitors) {
        // Besides having no pixel, an empty rectangle would give clamp a lower bound above its
        // upper one, which is undefined.
        if (m.left >= m.right || m.top >= m.bottom) continue;
        const std::int64_t nx = std::clamp<std::int64_t>(x, m.left, std::int64_t{m.right} - 1);
        const std::int64_t ny = std::clamp<std::int64_t>(y, m.top, std::int64_t{m.bottom} - 1);
        // Horizontal plus vertical distance. On a 1920 by 1080 monitor at the origin, (2000, 1200)
        // is held to (1919, 1079), at distance 81 + 121 = 202. A point on a monitor scores 0, and
        // a tie keeps the earlier monitor.
        const std::int64_t distance = (nx > x ? nx - x : x - nx) + (ny > y ? ny - y : y - ny);
        if (!nearest || distance < best) {
            nearest = Point{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny)};
            best = distance;
        }
    }
    return nearest.value_or(Point{});
}

// What typing a virtual key into an edit adds, given the modifiers held.
std::optional<char16_t> typed_character(std::uint16_t vk, bool shift) {
    // Letter key codes equal the capitals, so adding 0x20 gives the small letter: 0x41 becomes
    // 0x61. A shifted digit types nothing, as its symbol depends on the keyboard layout.
    if (vk >= 'A' && vk <= 'Z') return static_cast<char16_t>(shift ? vk : vk + 0x20);
    if (vk >= '0' && vk <= '9' && !shift) return static_cast<char16_t>(vk);
    if (vk == kVkSpace) return u' ';
    return std::nullopt;
}

void erase_last_character(std::u16string& value) {
    if (value.empty()) return;
    // A low surrogate after a high one is half of a single character, so both units go; a lone
    // surrogate goes as one unit.
    const bool pair = value.size() >= 2 && value.back() >= 0xDC00 && value.back() <= 0xDFFF &&
                      value[value.size() - 2] >= 0xD800 && value[value.size() - 2] <= 0xDBFF;
    value.resize(value.size() - (pair ? 2 : 1));
}

void deliver_key(detail::State& state, const KeyboardInput& key, runtime::SteadyTime now) {
    const bool down = (key.flags & keyeventf::key_up) == 0;
    const bool unicode = (key.flags & keyeventf::unicode) != 0;
    // Held keys change before a window is looked up, so modifiers stay right even with no
    // foreground window. Unicode records carry a text unit, not a key, and leave the set alone.
    if (!unicode) {
        if (down) {
            state.keys_down.insert(key.virtual_key);
        } else {
            state.keys_down.erase(key.virtual_key);
        }
    }
    detail::Window* window = state.find(state.foreground);
    if (!window) return;
    std::shared_ptr<Element> target = window->focused.lock();
    // With the focused element gone or dead, the window's root receives the key.
    if (!target || !target->alive_) target = window->root;

    KeyEvent event;
    event.virtual_key = unicode ? 0 : key.virtual_key;
    event.unit = unicode ? static_cast<char16_t>(key.scan) : u'\0';
    event.unicode = unicode;
    event.down = down;
    event.time = now;
    // Logged before the handlers run, so a key that one of them consumes still shows here.
    target->keys_.push_back(event);

    for (Element* e = target.get(); e; e = e->parent_) {
        if (!e->key_handler_) continue;
        // Run from a copy, so a handler that replaces itself on the element does not destroy the
        // callable being run.
        auto handler = e->key_handler_;
        // True ends the climb and also suppresses the edit below. Handlers see key releases too.
        if (handler(*e, event)) return;
    }
    if (!down || !target->editable_ || !target->enabled_) return;
    if (unicode) {
        target->value_.push_back(event.unit);
        return;
    }
    // Tested ahead of the modifiers, so Backspace erases one character even with Control or Alt
    // held.
    if (key.virtual_key == kVkBack) {
        erase_last_character(target->value_);
        return;
    }
    // Control+A is a command and must not add "a" to the text.
    if (state.keys_down.count(kVkControl) || state.keys_down.count(kVkMenu)) return;
    if (auto c = typed_character(key.virtual_key, state.keys_down.count(kVkShift) != 0)) target->value_.push_back(*c);
}

std::optional<std::pair<MouseButton, bool>> button_of(std::uint32_t flags) {
    if (flags & mouseeventf::left_down) return std::pair{MouseButton::left, true};
    if (flags & mouseeventf::left_up) return std::pair{MouseButton::left, false};
    if (flags & mouseeventf::right_down) return std::pair{MouseButton::right, true};
    if (flags & mouseeventf::right_up) return std::pair{MouseButton::right, false};
    if (flags & mouseeventf::middle_down) return std::pair{MouseButton::middle, true};
    if (flags & mouseeventf::middle_up) return std::pair{MouseButton::middle, false};
    return std::nullopt;
}

void deliver_mouse(detail::State& state, const MouseInput& mouse, runtime::SteadyTime now) {
    const std::int32_t width = state.options.screen_width;
    const std::int32_t height = state.options.screen_height;
    if (mouse.flags & mouseeventf::move) {
        // Summed in 64 bits, since a 32-bit position plus a 32-bit offset could overflow before it
        // is held to the monitors.
        std::int64_t x = std::int64_t{state.cursor.x} + mouse.dx;
        std::int64_t y = std::int64_t{state.cursor.y} + mouse.dy;
        // Absolute coordinates span the primary screen, mapped back as Windows maps them (rounded
        // down, so that a coordinate a pixel short of one lands on the pixel before it).
        if (mouse.flags & mouseeventf::absolute) {
            x = platform::pixel_for_absolute(mouse.dx, width);
            y = platform::pixel_for_absolute(mouse.dy, height);
        }
        // The pointer never stands where no monitor shows it.
        state.cursor = held_to_monitors(x, y, state.monitors());
    }
    // Read after the move, so a record that both moves and clicks acts at the new position.
    const Point at = state.cursor;
    if (mouse.flags & mouseeventf::wheel) {
        state.wheel_journal.push_back(WheelEntry{now, at, mouse.mouse_data, state.window_at(at)});
    }
    const auto button = button_of(mouse.flags);
    if (!button) return;
    auto& pressed = state.pressed[static_cast<std::size_t>(button->first)];
    detail::Window* window = state.find(state.window_at(at));
    std::shared_ptr<Element> under = window ? state.element_at(*window, at) : nullptr;
    if (button->second) {
        // Set before the window test, so a press on bare desktop forgets the element of an earlier
        // press of this button.
        pressed = under;
        if (!window) return;
        // A click activates the window under the pointer whatever the foreground lock says.
        state.make_foreground(window->handle);
        // Clicking something that cannot take focus leaves the window's earlier focus in place.
        if (under && under->focusable_ && under->enabled_) window->focused = under;
        return;
    }
    auto was_pressed = pressed.lock();
    // Each press is spent by one release, so a second release makes no click.
    pressed.reset();
    // A click needs press and release on the same element; sliding from one child to its sibling
    // gives none, even for their shared parent. The null test comes first because two empty
    // pointers would compare equal.
    if (!under || under != was_pressed || !under->alive_) return;
    const ClickEvent click{button->first, at, now};
    for (Element* e = under.get(); e; e = e->parent_) {
        if (!e->click_handler_) continue;
        auto handler = e->click_handler_;
        if (handler(*e, click)) return;
    }
}

}  // namespace

std::uint32_t Desktop::send_input(std::span<const InputRecord> inputs) {
    auto lock = state_->lock();
    auto& s = *state_;
    const std::size_t call = s.input_calls++;
    const auto given = static_cast<std::uint32_t>(inputs.size());
    std::uint32_t inserted = s.insert_policy ? s.insert_policy(call, given) : given;
    if (s.refuse_input) inserted = 0;
    if (s.insert_limit) inserted = std::min(inserted, *s.insert_limit);
    // A policy may answer more than it was given: 5 records, a policy answer of 8 and a limit of 6
    // give 6, cut here to 5.
    inserted = std::min(inserted, given);
    const auto now = runtime::clock().now();
    // The whole batch is journalled before any delivery, so handlers run by the delivery find it
    // already recorded, dropped records included.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        s.input_journal.push_back(InputEntry{now, call, inputs[i], i < inserted});
    }
    for (std::size_t i = 0; i < inserted; ++i) {
        if (const auto* key = std::get_if<KeyboardInput>(&inputs[i])) {
            deliver_key(s, *key, now);
        } else {
            deliver_mouse(s, std::get<MouseInput>(inputs[i]), now);
        }
    }
    return inserted;
}

std::int32_t Desktop::get_system_metrics(SystemMetric metric) {
    std::lock_guard lock(state_->mutex);
    // The virtual screen is the rectangle around every monitor.
    const auto monitors = state_->monitors();
    // Seeded with a real monitor, because an empty rectangle would pull the origin in. Monitors
    // spanning -1280 to 0 and 0 to 1920 give left -1280 and width 3200.
    Rect virtual_screen = monitors.empty() ? Rect{} : monitors.front();
    for (const Rect& m : monitors) {
        virtual_screen = Rect{std::min(virtual_screen.left, m.left), std::min(virtual_screen.top, m.top),
                              std::max(virtual_screen.right, m.right), std::max(virtual_screen.bottom, m.bottom)};
    }
    switch (metric) {
        case SystemMetric::cx_screen:
            return state_->options.screen_width;
        case SystemMetric::cy_screen:
            return state_->options.screen_height;
        case SystemMetric::x_virtual_screen:
            return virtual_screen.left;
        case SystemMetric::y_virtual_screen:
            return virtual_screen.top;
        case SystemMetric::cx_virtual_screen:
            return virtual_screen.width();
        case SystemMetric::cy_virtual_screen:
            return virtual_screen.height();
    }
    return 0;
}

// The policy is asked once per send_input call, with the call's number and record count, while
// that call holds the lock. An empty one lets the full count in again.
void Desktop::set_insert_policy(InsertPolicy policy) {
    std::lock_guard lock(state_->mutex);
    state_->insert_policy = std::move(policy);
}

// Overrides both policy and limit; refused records are still journalled, marked as not inserted.
void Desktop::refuse_input(bool refuse) {
    std::lock_guard lock(state_->mutex);
    state_->refuse_input = refuse;
}

// The limit applies to each call separately, not to a running total; nullopt lifts it.
void Desktop::limit_insert(std::optional<std::uint32_t> max) {
    std::lock_guard lock(state_->mutex);
    state_->insert_limit = max;
}

// Returns a copy made under the lock, so later input does not change what the caller holds.
std::vector<InputEntry> Desktop::input_journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->input_journal.entries();
}

std::vector<WheelEntry> Desktop::wheel_journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->wheel_journal.entries();
}

Point Desktop::cursor() const {
    std::lock_guard lock(state_->mutex);
    return state_->cursor;
}

}  // namespace kelo::sim::desktop
