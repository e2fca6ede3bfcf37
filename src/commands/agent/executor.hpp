// Carries out one action of the desktop agent on the target window: a fresh element tree,
// the target resolved to a screen point, then the mouse and keyboard. Everything the model
// asks for is checked before any input is sent: the point must lie on the primary screen and
// on the target window (or its active popup) with nothing in front of it, the window must be
// the foreground window, and the Windows key is never pressed.
//
//   auto done = execute_agent_action(agent::action::KeyCombo{"ctrl+s"}, hwnd, input::InputControl{});
//   // *done == "Pressed: ctrl+s", or the error text the model sees on its next step
//
// Synchronous and blocking for the whole action (its waits included): run it on a blocking
// worker, where UI Automation may be set up, one action at a time.
#pragma once

#include <cstdint>
#include <string>

#include "agent/action.hpp"
#include "input/keyboard.hpp"
#include "input/pointer.hpp"
#include "support/result.hpp"

namespace kelo::commands::agent {

// The success text says what was done ("Clicked at (120, 40)"); the error text is a desktop
// service's display text, a resolution message, or a refusal starting with "Refused: ".
// `control` is asked during a wait (its stop) and between the batches and keys of typing and
// combinations (its stop and hold), so that stopping or pausing the agent does not sit out a
// long wait or a long text; the executor adds the check that the target window (or a dialog it
// owns) still holds the foreground.
support::Result<std::string, std::string> execute_agent_action(const kelo::agent::AgentAction& action,
                                                               std::int64_t hwnd, const input::InputControl& control);

// The job handed to the blocking pool: owns its action and calls execute_agent_action once.
support::Result<std::string, std::string> execute_action_blocking(kelo::agent::AgentAction action, std::int64_t hwnd,
                                                                  input::InputControl control);

// Two left clicks at the point, 50 ms apart, each sent only while the window under the point
// is the target's (input::click_at); no second click when the first fails. The point's other
// checks are the caller's.
input::PointerResult double_click_at(const input::PointerTarget& target, std::int32_t x, std::int32_t y);

}  // namespace kelo::commands::agent
