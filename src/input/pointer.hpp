// Pointer actions at a point of a target window: the one way code above input/ clicks or turns
// the wheel. The mouse reaches whatever window lies under the point, so every action first
// asks which window that is (WindowFromPoint, then its top-level window): the target, its active
// popup when one is given, or a window either of them owns. Any other window (a call window, a
// notification, the desktop itself) would take the input: then nothing is sent, and the action
// fails with that window for the caller to word its refusal.
//
//   auto clicked = input::click_at({hwnd}, x, y, input::MouseButton::Left);
//   if (!clicked && clicked.error().covering()) ... "Another window (…) covers …"
//
// Blocking, like the rest of input/ (the click's 10 ms between move and buttons included).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "error/agent_error.hpp"
#include "input/key.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"
#include "system/window.hpp"

namespace kelo::input {

// The window a pointer action is meant for, and, while it has one, the popup whose elements the
// caller looked at.
struct PointerTarget {
    platform::Hwnd window = platform::kNoWindow;
    std::optional<platform::Hwnd> popup{};
};

// Why a pointer action was not done.
class PointerError {
public:
    explicit PointerError(system::window::CoveringWindow covering) : what_(std::move(covering)) {}
    explicit PointerError(error::AgentError failure) : what_(std::move(failure)) {}

    // The window under the point, when that is why nothing was sent (kNoWindow for the bare
    // desktop).
    const system::window::CoveringWindow* covering() const {
        return std::get_if<system::window::CoveringWindow>(&what_);
    }
    // Otherwise the input service's own error (the move or the buttons refused).
    const error::AgentError* failure() const { return std::get_if<error::AgentError>(&what_); }

private:
    std::variant<system::window::CoveringWindow, error::AgentError> what_;
};

using PointerResult = support::Result<void, PointerError>;

// Moves there, waits 10 ms, then sends the button's down and up events in one call; a double
// click is two calls, each checked.
PointerResult click_at(const PointerTarget& target, std::int32_t x, std::int32_t y, MouseButton button);

// Moves there, then turns the vertical wheel by `amount` notches (positive: away from the
// user, the content moves up).
PointerResult scroll_at(const PointerTarget& target, std::int32_t x, std::int32_t y, std::int32_t amount);

}  // namespace kelo::input
