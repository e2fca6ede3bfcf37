// The key and mouse-button vocabulary of simulated input, shared by the workflow engine, the
// perio chart entry and the desktop agent.
//
//   input::press_key(input::Key::Tab);
//   input::Key::Right.virtual_key() == 0x27
//   input::key_from_name("pgdn") == input::Key::PageDown
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kelo::input {

class Key {
public:
    // The order fixes the index into the virtual-key table.
    enum Value : std::uint8_t {
        A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
        Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
        F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
        Shift, Control, Alt, Win,
        Up, Down, Left, Right,
        Home, End, PageUp, PageDown,
        Insert, Delete,
        Enter, Tab, Space, Backspace, Escape,
        CapsLock, PrintScreen, ScrollLock, Pause, NumLock,
        Comma, Period, Semicolon, Quote, Backslash, Slash,
        LeftBracket, RightBracket, Minus, Equals, Backtick,
    };
    static constexpr std::size_t kCount = 83;

    constexpr Key(Value value) : value_(value) {}

    constexpr Value value() const { return value_; }
    // The Windows virtual-key code. The punctuation keys are the US layout's OEM keys; another
    // layout makes them type its own characters.
    constexpr std::uint8_t virtual_key() const { return kVirtualKeys[value_]; }

    friend constexpr bool operator==(Key, Key) = default;

private:
    static constexpr std::array<std::uint8_t, kCount> kVirtualKeys = {
        0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D,
        0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
        0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,
        0x10, 0x11, 0x12, 0x5B,              // Shift, Control, Alt, left Windows key
        0x26, 0x28, 0x25, 0x27,              // Up, Down, Left, Right
        0x24, 0x23, 0x21, 0x22,              // Home, End, PageUp, PageDown
        0x2D, 0x2E,                          // Insert, Delete
        0x0D, 0x09, 0x20, 0x08, 0x1B,        // Enter, Tab, Space, Backspace, Escape
        0x14, 0x2C, 0x91, 0x13, 0x90,        // CapsLock, PrintScreen, ScrollLock, Pause, NumLock
        0xBC, 0xBE, 0xBA, 0xDE, 0xDC, 0xBF,  // Comma, Period, Semicolon, Quote, Backslash, Slash
        0xDB, 0xDD, 0xBD, 0xBB, 0xC0,        // LeftBracket, RightBracket, Minus, Equals, Backtick
    };
    static_assert(kVirtualKeys.size() == Backtick + 1);

    Value value_;
};

enum class MouseButton { Left, Right, Middle };

// The SendInput flags of a button's press and release, MOUSEEVENTF_ABSOLUTE included.
std::uint32_t down_flags(MouseButton button);
std::uint32_t up_flags(MouseButton button);

// The key a name of a key-combination text stands for; the name must already be trimmed and
// lower-cased. Insert, the lock keys, PrintScreen, Pause and the punctuation keys have none.
std::optional<Key> key_from_name(std::string_view name);

// A combination text such as "ctrl+shift+s": key names joined by "+", each trimmed and
// compared without regard to case. The error is the first part that names no key, as written.
support::Result<std::vector<Key>, std::string> parse_key_combo(std::string_view combination);

// Whether the keys hold every key of a combination the desktop shell takes for itself (the
// Windows key, ctrl+esc, ctrl+shift+esc, alt+tab, alt+shift+tab, alt+esc, ctrl+alt+delete):
// those act on the desktop, not on the window in front. Keys that act inside a window, alt+f4
// among them, are not in the table.
bool holds_shell_combination(std::span<const Key> keys);

}  // namespace kelo::input
