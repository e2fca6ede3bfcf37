// Simulated keyboard input through SendInput. The events reach whichever window has the
// keyboard focus; bringing the right window to the front is the caller's job. Every operation
// blocks its thread for its pauses (on runtime::clock()), so callers run it on a blocking
// worker, one input operation at a time: the system's input stream is shared.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "error/agent_error.hpp"
#include "input/key.hpp"
#include "support/result.hpp"

namespace kelo::input {

using InputResult = support::Result<void, error::AgentError>;

// What a long input asks before each batch of typing and before each key of a combination goes
// down. An empty member never stops, never holds, and finds the target always in front.
struct InputControl {
    // True: the input ends there with kInputStopped.
    std::function<bool()> stop{};
    // True: the input holds. The keys it has down are released first, then `wait_out_hold`
    // blocks until the hold is over (or a stop has come); the input then goes on where it
    // stopped, a combination pressing its released keys again, and no character typed twice.
    std::function<bool()> hold{};
    std::function<void()> wait_out_hold{};
    // False: the window the input is meant for has lost the foreground, and the input ends with
    // a failure that says how far it got.
    std::function<bool()> in_front{};
};
inline constexpr std::string_view kInputStopped = "Input stopped before its end";

// The key's down and up events in one SendInput call, without a pause.
InputResult press_key(Key key);

// Each key down in the given order, then each key up in reverse order, with 10 ms after every
// event. When a key cannot be pressed, or one cannot be released, or `control` ends the input
// before the next key goes down, the keys still down are released (last pressed first) and the
// first failure is returned: kInputStopped, or "Key combination stopped: the target window lost
// the foreground after N of M keys".
InputResult send_key_combo(std::span<const Key> keys, const InputControl& control = {});

// A combination text such as "ctrl+shift+s" (read by parse_key_combo); a part that names no key
// fails before any key is pressed.
InputResult press_key_combo(std::string_view combination, const InputControl& control = {});

// Types the text as Unicode key events (so the keyboard layout does not matter), at most ten
// UTF-16 units per SendInput call and only whole characters (a pair of surrogates never split),
// with 10 ms after every call; `control` is asked before each call, and whether the target is in
// front once more after the last. A target that lost the foreground ends the typing with
// "Typing stopped: the target window lost the foreground after N of M characters" (M of M when
// it was found out of front only at the end).
InputResult type_text(std::string_view text, const InputControl& control = {});

}  // namespace kelo::input
