#include "input/key.hpp"

#include <utility>

#include "platform/input.hpp"

namespace kelo::input {

namespace mef = platform::mouseeventf;

std::uint32_t down_flags(MouseButton button) {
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
        if (c >= 'a' && c <= 'z') return Key(static_cast<Key::Value>(Key::A + (c - 'a')));
        if (c >= '0' && c <= '9') return Key(static_cast<Key::Value>(Key::Num0 + (c - '0')));
        return std::nullopt;
    }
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

}  // namespace kelo::input
