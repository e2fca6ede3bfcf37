/*
 * Translates mouse buttons into event flags and key names into keys, and tests a set of keys for
 * combinations the shell takes. parse_key_combo splits a text, normalises each part and looks it
 * up through key_from_name; the list it returns can go to holds_shell_combination as it is.
 * Nothing here changes state that outlives a call.
 */
#include "input/key.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/input.hpp"
#include "support/text.hpp"

namespace kelo::input {

namespace mef = platform::mouseeventf;

std::uint32_t down_flags(MouseButton button) {
    // A value outside the three buttons falls through to the absolute flag alone, which presses
    // nothing.
    switch (button) {
        case MouseButton::Left: return mef::left_down | mef::absolute;
        case MouseButton::Right: return mef::right_down | mef::absolute;
        case MouseButton::Middle: return mef::middle_down | mef::absolute;
    }
    return mef::absolute;
}

std::uint32_t up_flags(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return mef::left_up | mef::absolute;
        case MouseButton::Right: return mef::right_up | mef::absolute;
        case MouseButton::Middle: return mef::middle_up | mef::absolute;
    }
    return mef::absolute;
}

std::optional<Key> key_from_name(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        // The arithmetic relies on Key::Value listing the letters and the digits in unbroken
        // order: 'c' is 2 past 'a' and gives Key::C, '7' gives Key::Num7. Reordering the
        // enumeration would break it, and the virtual-key table with it.
        if (c >= 'a' && c <= 'z') return Key(static_cast<Key::Value>(Key::A + (c - 'a')));
        if (c >= '0' && c <= '9') return Key(static_cast<Key::Value>(Key::Num0 + (c - '0')));
        return std::nullopt;
    }
    // Function keys: "f10" reads as 1, then 10, and gives F1 + 9, which is F10, while "f13" is
    // refused. This branch returns in every case, so a name of two or three characters that starts
    // with "f" would never be found in the table below.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        // "f01" is not a name: the number is written without a leading zero.
        if (name[1] == '0' || number < 1 || number > 12) return std::nullopt;
        return Key(static_cast<Key::Value>(Key::F1 + (number - 1)));
    }
    // Several spellings may share one key. The match is exact, so new entries must be in lower
    // case, and an empty name matches none.
    static constexpr std::pair<std::string_view, Key::Value> kNames[] = {
        {"shift", Key::Shift},       {"ctrl", Key::Control},       {"control", Key::Control},
        {"alt", Key::Alt},           {"win", Key::Win},            {"super", Key::Win},
        {"windows", Key::Win},       {"up", Key::Up},              {"down", Key::Down},
        {"left", Key::Left},         {"right", Key::Right},        {"home", Key::Home},
        {"end", Key::End},           {"pgup", Key::PageUp},        {"pageup", Key::PageUp},
        {"pgdn", Key::PageDown},     {"pagedown", Key::PageDown},  {"del", Key::Delete},
        {"delete", Key::Delete},     {"enter", Key::Enter},        {"return", Key::Enter},
        {"tab", Key::Tab},           {"space", Key::Space},        {"back", Key::Backspace},
        {"backspace", Key::Backspace}, {"esc", Key::Escape},       {"escape", Key::Escape},
    };
    for (const auto& [text, key] : kNames) {
        if (text == name) return Key(key);
    }
    return std::nullopt;
}

// The part after the last plus ends the loop, so "Ctrl + S" gives Control, then S. An empty part
// names no key: "ctrl++s", a trailing plus and an empty text all fail, and a successful result
// holds at least one key. Order and repeated keys are kept as written.
support::Result<std::vector<Key>, std::string> parse_key_combo(std::string_view combination) {
    std::vector<Key> keys;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = combination.find('+', start);
        const std::string_view part = support::trim_unicode_whitespace(
            combination.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        const auto key = key_from_name(support::to_lower_full(part));
        // The error carries the trimmed part before lower-casing, so a message can show the user's
        // own spelling.
        if (!key) return support::err(std::string(part));
        keys.push_back(*key);
        if (plus == std::string_view::npos) return keys;
        start = plus + 1;
    }
}

// Neither the order of the keys nor further keys beside a combination matter:
// ctrl+shift+alt+delete still holds ctrl+alt+delete. No entry of the table may be empty, since
// all_of over nothing is true and every input would then match.
bool holds_shell_combination(std::span<const Key> keys) {
    // The Windows key, Start, Task Manager, window switching, the secure attention sequence.
    static const std::initializer_list<Key> kShellCombinations[] = {
        {Key::Win},
        {Key::Control, Key::Escape},
        {Key::Control, Key::Shift, Key::Escape},
        {Key::Alt, Key::Tab},
        {Key::Alt, Key::Shift, Key::Tab},
        {Key::Alt, Key::Escape},
        {Key::Control, Key::Alt, Key::Delete},
    };
    const auto held = [keys](Key key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    return std::any_of(std::begin(kShellCombinations), std::end(kShellCombinations),
                       [&](const std::initializer_list<Key>& combination) {
                           return std::all_of(combination.begin(), combination.end(), held);
                       });
}

}  // namespace kelo::input
