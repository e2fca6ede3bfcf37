#include "input/keyboard.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/api.hpp"
#include "runtime/clock.hpp"
#include "support/utf.hpp"

namespace kelo::input {

using error::AgentError;
using platform::InputRecord;
using platform::KeyboardInput;
using support::err;

namespace {

// The pacing the target application needs to keep up with the events.
constexpr auto kPause = std::chrono::milliseconds(10);
// SendInput records per typing call: ten UTF-16 units, each a down and an up event.
constexpr std::size_t kEventsPerTypingCall = 20;

void pause() { runtime::clock().sleep_blocking(kPause); }

InputRecord key_event(Key key, bool down) {
    return KeyboardInput{.virtual_key = key.virtual_key(),
                         .scan = 0,
                         .flags = down ? 0u : platform::keyeventf::key_up};
}

InputRecord unicode_event(char16_t unit, bool down) {
    std::uint32_t flags = platform::keyeventf::unicode;
    if (!down) flags |= platform::keyeventf::key_up;
    return KeyboardInput{.virtual_key = 0, .scan = static_cast<std::uint16_t>(unit), .flags = flags};
}

std::uint32_t send(std::span<const InputRecord> events) { return platform::api().send_input(events); }

// Releases the first `count` keys, last first, going on past a refused release; the first
// refusal is the result.
InputResult release_keys(std::span<const Key> keys, std::size_t count) {
    InputResult result;
    for (std::size_t i = count; i-- > 0;) {
        const InputRecord up = key_event(keys[i], false);
        if (send({&up, 1}) == 0 && result) result = err(AgentError::input_simulation("Failed to release key"));
        pause();
    }
    return result;
}

bool stop_asked(const StopRequested& stop) { return stop && stop(); }

}  // namespace

InputResult press_key(Key key) {
    const InputRecord events[] = {key_event(key, true), key_event(key, false)};
    if (send(events) != 2) return err(AgentError::input_simulation("Failed to press key"));
    return {};
}

InputResult send_key_combo(std::span<const Key> keys, const StopRequested& stop) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (stop_asked(stop)) {
            auto released = release_keys(keys, i);
            (void)released;
            return err(AgentError::input_simulation(std::string(kInputStopped)));
        }
        const InputRecord down = key_event(keys[i], true);
        if (send({&down, 1}) == 0) {
            // Leave no key held down behind a failed combination.
            auto released = release_keys(keys, i);
            (void)released;
            return err(AgentError::input_simulation("Failed to press key down"));
        }
        pause();
    }
    return release_keys(keys, keys.size());
}

InputResult press_key_combo(std::string_view combination, const StopRequested& stop) {
    auto keys = parse_key_combo(combination);
    if (!keys) return err(AgentError::input_simulation(fmt::format("Unknown key: {}", keys.error())));
    return send_key_combo(*keys, stop);
}

InputResult type_text(std::string_view text, const StopRequested& stop) {
    const std::u16string units = support::utf8_to_utf16(text);
    std::vector<InputRecord> events;
    events.reserve(units.size() * 2);
    for (char16_t unit : units) {
        events.push_back(unicode_event(unit, true));
        events.push_back(unicode_event(unit, false));
    }
    const std::span<const InputRecord> all(events);
    for (std::size_t offset = 0; offset < all.size(); offset += kEventsPerTypingCall) {
        if (stop_asked(stop)) return err(AgentError::input_simulation(std::string(kInputStopped)));
        const auto batch = all.subspan(offset, std::min(kEventsPerTypingCall, all.size() - offset));
        // A short insert lost characters: the text is not what was asked for.
        if (send(batch) < batch.size()) return err(AgentError::input_simulation("Failed to type text"));
        pause();
    }
    return {};
}

}  // namespace kelo::input
