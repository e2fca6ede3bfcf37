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

// Asked between characters and keys of a long input, so a stop ends it part-way; empty never
// stops. The input is then cut short with kInputStopped.
using StopRequested = std::function<bool()>;
inline constexpr std::string_view kInputStopped = "Input stopped before its end";

// The key's down and up events in one SendInput call, without a pause.
InputResult press_key(Key key);

// Each key down in the given order, then each key up in reverse order, with 10 ms after every
// event. When a key cannot be pressed, or one cannot be released, or `stop` asks before the
// next key goes down, the keys still down are released (last pressed first) and the first
// failure is returned.
InputResult send_key_combo(std::span<const Key> keys, const StopRequested& stop = {});

// A combination text such as "ctrl+shift+s" (read by parse_key_combo); a part that names no key
// fails before any key is pressed.
InputResult press_key_combo(std::string_view combination, const StopRequested& stop = {});

// Types the text as Unicode key events (so the keyboard layout does not matter), at most ten
// UTF-16 units per SendInput call, with 10 ms after every call; `stop` is asked before each
// call.
InputResult type_text(std::string_view text, const StopRequested& stop = {});

}  // namespace kelo::input
