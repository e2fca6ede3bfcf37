#include "commands/agent/executor.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "commands/agent/log_target.hpp"
#include "commands/agent/resolver.hpp"
#include "input/key.hpp"
#include "input/pointer.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"
#include "system/window.hpp"
#include "uia/tree.hpp"

namespace kelo::commands::agent {

namespace action = kelo::agent::action;
using input::MouseButton;
using platform::Hwnd;
using support::err;

namespace {

// The target application needs a moment to give the clicked field the focus, and another to
// apply the selection before typing replaces it.
constexpr std::chrono::milliseconds kClickToTypePause{50};
constexpr std::chrono::milliseconds kSelectAllPause{30};
constexpr std::string_view kSelectAll = "ctrl+a";
// Short enough that stopping the agent is felt at once, long enough not to spin.
constexpr std::chrono::milliseconds kWaitSlice{50};
constexpr std::chrono::milliseconds kDoubleClickGap{50};

constexpr std::string_view kNotInForeground = "Refused: the target window is not in the foreground";
constexpr std::string_view kWindowsKeyRefused = "Refused: key combinations with the Windows key are not allowed";
constexpr std::string_view kHorizontalScrollRefused =
    "Refused: scrolling left or right is not supported; scroll up or down instead";

using Outcome = support::Result<std::string, std::string>;
using Check = support::Result<void, std::string>;

Check sent(input::InputResult result) {
    if (!result) return err(result.error().display());
    return {};
}

support::Err<std::string> refuse(std::string text) {
    log::warn(kTarget, "{}", text);
    return err(std::move(text));
}

// The target window and, while it has one, its active popup: the tree was read from the
// popup, and input may reach either of the two but no other window.
struct TargetWindows {
    Hwnd window = platform::kNoWindow;
    std::optional<Hwnd> popup;

    input::PointerTarget pointer() const { return input::PointerTarget{window, popup}; }

    // The window that must hold the foreground before input starts.
    Hwnd front() const { return popup.value_or(window); }
    bool holds(Hwnd other) const { return other == window || (popup && other == *popup); }
    bool holds_foreground() const {
        return system::window::is_foreground(window) || (popup && system::window::is_foreground(*popup));
    }
    // The foreground is the window, its popup, or a dialog either of them owns (one that came
    // up during the input, say).
    bool owns_foreground() const {
        const Hwnd front = system::window::foreground_window();
        if (front == platform::kNoWindow) return false;
        if (holds(front)) return true;
        const std::optional<Hwnd> owner = system::window::owner(front);
        return owner && holds(*owner);
    }
    bool covers(ScreenPoint p) const {
        const auto inside = [&](Hwnd w) {
            const auto rect = system::window::window_rect(w);
            return rect && rect->contains(p.x, p.y);
        };
        return inside(window) || (popup && inside(*popup));
    }
};

Check ensure_foreground(const TargetWindows& target) {
    const Hwnd front = target.front();
    if (system::window::is_foreground(front) || system::window::bring_to_foreground(front)) return {};
    return refuse(std::string(kNotInForeground));
}

// The model's points are untrusted: input goes only where the model can have seen the
// target window on its screenshot. What lies under the point is checked by every pointer
// action itself (pointed).
Check check_point(const TargetWindows& target, ScreenPoint p) {
    if (!system::window::primary_screen_rect().contains(p.x, p.y)) {
        return refuse(fmt::format("Refused: point ({}, {}) is off the primary screen", p.x, p.y));
    }
    // Focusing first restores a minimised window to its real rectangle and raises it, so what
    // can still cover it afterwards (always-on-top windows) really would take the input.
    KELO_TRY_VOID(ensure_foreground(target));
    if (!target.covers(p)) {
        return refuse(fmt::format("Refused: point ({}, {}) lies outside the target window", p.x, p.y));
    }
    return {};
}

// A pointer action's outcome as the model reads it: a window other than the target, its popup
// or one either owns lay under the point, so nothing was sent; or the input service's error.
Check pointed(input::PointerResult result, ScreenPoint p) {
    if (result) return {};
    const system::window::CoveringWindow* over = result.error().covering();
    if (over == nullptr) return err(result.error().failure()->display());
    if (over->hwnd == platform::kNoWindow) {
        return refuse(fmt::format("Refused: point ({}, {}) lies outside the target window", p.x, p.y));
    }
    return refuse(
        fmt::format("Refused: another window ({}) is in front of the target window at ({}, {})", over->title, p.x, p.y));
}

struct Execute {
    const uia::tree::UiaNode& root;
    TargetWindows target;
    // The run's control, with the target's foreground check added: typing and combinations
    // end when another window comes over the target.
    const input::InputControl& control;

    support::Result<ScreenPoint, std::string> checked_point(const kelo::agent::ElementTarget& element) const {
        KELO_TRY(point, resolve_element_target(element, root));
        KELO_TRY_VOID(check_point(target, point));
        return point;
    }

    Outcome operator()(const action::Click& a) const {
        KELO_TRY(p, checked_point(a.target));
        KELO_TRY_VOID(pointed(input::click_at(target.pointer(), p.x, p.y, MouseButton::Left), p));
        return fmt::format("Clicked at ({}, {})", p.x, p.y);
    }

    Outcome operator()(const action::DoubleClick& a) const {
        KELO_TRY(p, checked_point(a.target));
        KELO_TRY_VOID(pointed(double_click_at(target.pointer(), p.x, p.y), p));
        return fmt::format("Double clicked at ({}, {})", p.x, p.y);
    }

    Outcome operator()(const action::RightClick& a) const {
        KELO_TRY(p, checked_point(a.target));
        KELO_TRY_VOID(pointed(input::click_at(target.pointer(), p.x, p.y, MouseButton::Right), p));
        return fmt::format("Right clicked at ({}, {})", p.x, p.y);
    }

    Outcome operator()(const action::Type& a) const {
        KELO_TRY(p, checked_point(a.target));
        KELO_TRY_VOID(pointed(input::click_at(target.pointer(), p.x, p.y, MouseButton::Left), p));
        runtime::clock().sleep_blocking(kClickToTypePause);
        // The click may have activated the main window under its popup, which is fine; a
        // window of another application that took over meanwhile must not get the text.
        if (!target.holds_foreground()) return refuse(std::string(kNotInForeground));
        if (a.clear_first) {
            KELO_TRY_VOID(sent(input::press_key_combo(kSelectAll, control)));
            runtime::clock().sleep_blocking(kSelectAllPause);
        }
        KELO_TRY_VOID(sent(input::type_text(a.text, control)));
        return fmt::format("Typed: {}", a.text);
    }

    Outcome operator()(const action::KeyCombo& a) const {
        // The shell's own combinations reach the shell, not the target window (Win+R, Win+L,
        // ctrl+esc, alt+tab, ...). A text naming no key fails below without a key pressed.
        if (const auto keys = input::parse_key_combo(a.keys)) {
            if (std::find(keys->begin(), keys->end(), input::Key(input::Key::Win)) != keys->end()) {
                return refuse(std::string(kWindowsKeyRefused));
            }
            if (input::holds_shell_combination(*keys)) {
                return refuse(fmt::format("Refused: '{}' acts on the desktop shell, not on the target window", a.keys));
            }
        }
        KELO_TRY_VOID(ensure_foreground(target));
        KELO_TRY_VOID(sent(input::press_key_combo(a.keys, control)));
        return fmt::format("Pressed: {}", a.keys);
    }

    Outcome operator()(const action::Scroll& a) const {
        // There is only the vertical wheel; a horizontal scroll would need a key held across
        // the wheel turn, which the input services do not offer.
        if (a.direction == kelo::agent::ScrollDirection::Left || a.direction == kelo::agent::ScrollDirection::Right) {
            return refuse(std::string(kHorizontalScrollRefused));
        }
        KELO_TRY(p, checked_point(a.target));
        const std::int64_t notches = a.direction == kelo::agent::ScrollDirection::Up
                                         ? static_cast<std::int64_t>(a.amount)
                                         : -static_cast<std::int64_t>(a.amount);
        const auto amount = support::saturating_cast<std::int32_t>(notches);
        KELO_TRY_VOID(pointed(input::scroll_at(target.pointer(), p.x, p.y, amount), p));
        return fmt::format("Scrolled {}", kelo::agent::debug_text(a.direction));
    }

    Outcome operator()(const action::Wait& a) const {
        auto& clock = runtime::clock();
        for (std::chrono::milliseconds left(a.milliseconds); left > std::chrono::milliseconds::zero();) {
            if (control.stop && control.stop()) {
                log::debug(kTarget, "Stop requested, wait ended early");
                break;
            }
            const auto slice = std::min(left, kWaitSlice);
            clock.sleep_blocking(slice);
            left -= slice;
        }
        return fmt::format("Waited {}ms", a.milliseconds);
    }

    // The step loop carries these out itself. Each kind has its case and there is no fallback:
    // a kind added to AgentAction without one is a build error here too.
    Outcome operator()(const action::LaunchApp&) const { return handled_by_the_loop(); }
    Outcome operator()(const action::FocusWindow&) const { return handled_by_the_loop(); }
    Outcome operator()(const action::Done&) const { return handled_by_the_loop(); }
    Outcome operator()(const action::Error&) const { return handled_by_the_loop(); }
    Outcome operator()(const action::AskUser&) const { return handled_by_the_loop(); }

    static Outcome handled_by_the_loop() { return std::string("Action handled"); }
};

}  // namespace

Outcome execute_agent_action(const kelo::agent::AgentAction& action, std::int64_t hwnd,
                             const input::InputControl& control) {
    // Read for every action, also those that use no element: a window whose tree cannot be
    // read is gone, and nothing should be sent to whatever took its place.
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return err(reader.error().display());
    auto tree = uia::tree::read_tree(*reader, hwnd);
    if (!tree) return err(tree.error().display());
    const TargetWindows target{hwnd, system::window::active_popup(hwnd)};
    input::InputControl checked = control;
    checked.in_front = [target] { return target.owns_foreground(); };
    return std::visit(Execute{tree->root, target, checked}, action);
}

Outcome execute_action_blocking(kelo::agent::AgentAction action, std::int64_t hwnd, input::InputControl control) {
    return execute_agent_action(action, hwnd, control);
}

input::PointerResult double_click_at(const input::PointerTarget& target, std::int32_t x, std::int32_t y) {
    KELO_TRY_VOID(input::click_at(target, x, y, MouseButton::Left));
    runtime::clock().sleep_blocking(kDoubleClickGap);
    return input::click_at(target, x, y, MouseButton::Left);
}

}  // namespace kelo::commands::agent
