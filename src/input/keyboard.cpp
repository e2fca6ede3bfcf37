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

bool high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Characters in UTF-16 text that holds no unpaired surrogate (as utf8_to_utf16 writes it).
std::size_t characters_in(std::u16string_view units) {
    return units.size() - static_cast<std::size_t>(std::count_if(units.begin(), units.end(), high_surrogate));
}

bool asked(const std::function<bool()>& question) { return question && question(); }

// 8000 as "8,000".
std::string with_thousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
        grouped += digits[at];
    }
    return grouped;
}

// What the input does before its next batch or key: go on, or end with this failure. A hold is
// waited out here, after `release` has let go of every key held.
template <class Release, class LostText>
InputResult before_next(const InputControl& control, Release release, LostText lost) {
    if (asked(control.stop)) {
        release();
        return err(AgentError::input_simulation(std::string(kInputStopped)));
    }
    if (asked(control.hold)) {
        release();
        if (control.wait_out_hold) control.wait_out_hold();
        if (asked(control.stop)) return err(AgentError::input_simulation(std::string(kInputStopped)));
    }
    if (control.in_front && !control.in_front()) {
        release();
        return err(AgentError::input_simulation(lost()));
    }
    return {};
}

}  // namespace

InputResult press_key(Key key) {
    const InputRecord events[] = {key_event(key, true), key_event(key, false)};
    if (send(events) != 2) return err(AgentError::input_simulation("Failed to press key"));
    return {};
}

InputResult send_key_combo(std::span<const Key> keys, const InputControl& control) {
    std::size_t down = 0;  // keys[0, down) are held
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto release = [&] {
            (void)release_keys(keys, down);
            down = 0;
        };
        const auto lost = [&] {
            return fmt::format("Key combination stopped: the target window lost the foreground after {} of {} keys", i,
                               keys.size());
        };
        KELO_TRY_VOID(before_next(control, release, lost));
        // After a hold the keys released for it go down again, in their order.
        for (; down < i; ++down) {
            const InputRecord again = key_event(keys[down], true);
            if (send({&again, 1}) == 0) {
                (void)release_keys(keys, down);
                return err(AgentError::input_simulation("Failed to press key down"));
            }
            pause();
        }
        const InputRecord press = key_event(keys[i], true);
        if (send({&press, 1}) == 0) {
            // Leave no key held down behind a failed combination.
            (void)release_keys(keys, i);
            return err(AgentError::input_simulation("Failed to press key down"));
        }
        down = i + 1;
        pause();
    }
    return release_keys(keys, keys.size());
}

InputResult press_key_combo(std::string_view combination, const InputControl& control) {
    auto keys = parse_key_combo(combination);
    if (!keys) return err(AgentError::input_simulation(fmt::format("Unknown key: {}", keys.error())));
    return send_key_combo(*keys, control);
}

InputResult type_text(std::string_view text, const InputControl& control) {
    const std::u16string units = support::utf8_to_utf16(text);
    std::vector<InputRecord> events;
    events.reserve(units.size() * 2);
    for (char16_t unit : units) {
        events.push_back(unicode_event(unit, true));
        events.push_back(unicode_event(unit, false));
    }
    const std::size_t characters = characters_in(units);
    std::size_t typed = 0;  // characters sent so far
    const auto lost = [&] {
        return fmt::format("Typing stopped: the target window lost the foreground after {} of {} characters",
                           with_thousands(typed), with_thousands(characters));
    };
    const std::span<const InputRecord> all(events);
    for (std::size_t unit = 0; unit < units.size();) {
        const auto nothing_held = [] {};
        KELO_TRY_VOID(before_next(control, nothing_held, lost));
        // Whole characters only: a high surrogate that would end the batch waits for the next,
        // with its pair.
        std::size_t end = std::min(unit + kEventsPerTypingCall / 2, units.size());
        if (end < units.size() && end > unit + 1 && high_surrogate(units[end - 1])) --end;
        const auto batch = all.subspan(2 * unit, 2 * (end - unit));
        // A short insert lost characters: the text is not what was asked for.
        if (send(batch) < batch.size()) return err(AgentError::input_simulation("Failed to type text"));
        typed += characters_in(std::u16string_view(units).substr(unit, end - unit));
        unit = end;
        pause();
    }
    // The last batch may have gone to a window that took the foreground while it was sent: a
    // typing that ends out of front has lost characters as surely as one stopped half-way.
    if (typed > 0 && control.in_front && !control.in_front()) return err(AgentError::input_simulation(lost()));
    return {};
}

}  // namespace kelo::input
