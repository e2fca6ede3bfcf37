// The key vocabulary: virtual-key codes, combination names, mouse-button flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/key.hpp"

namespace kelo::input {
namespace {

// Checks the tables that translate between keys, their spoken names and the numeric codes and
// flags used for injected input. The cases run from single values upwards: a key to its
// virtual-key code, one name to a key, a mouse button to its flags, and finally a whole
// combination text to a key list that is tested for shell combinations. Each test is independent
// and shares no state, so they can run in any order. Tables hold the expected values as literals,
// so a reordered enumeration or a changed alias shows up as a mismatch in a specific row.
TEST(Key, VirtualKeyCodesFollowTheEnumerationOrder) {
    struct Case {
        Key key;
        std::uint8_t code;
    };
    const Case cases[] = {
        {Key::A, 0x41},          {Key::Z, 0x5A},         {Key::Num0, 0x30},        {Key::Num9, 0x39},
        {Key::F1, 0x70},         {Key::F12, 0x7B},       {Key::Shift, 0x10},       {Key::Control, 0x11},
        {Key::Alt, 0x12},        {Key::Win, 0x5B},       {Key::Up, 0x26},          {Key::Down, 0x28},
        {Key::Left, 0x25},       {Key::Right, 0x27},     {Key::Home, 0x24},        {Key::End, 0x23},
        {Key::PageUp, 0x21},     {Key::PageDown, 0x22},  {Key::Insert, 0x2D},      {Key::Delete, 0x2E},
        {Key::Enter, 0x0D},      {Key::Tab, 0x09},       {Key::Space, 0x20},       {Key::Backspace, 0x08},
        {Key::Escape, 0x1B},     {Key::CapsLock, 0x14},  {Key::PrintScreen, 0x2C}, {Key::ScrollLock, 0x91},
        {Key::Pause, 0x13},      {Key::NumLock, 0x90},   {Key::Comma, 0xBC},       {Key::Period, 0xBE},
        {Key::Semicolon, 0xBA},  {Key::Quote, 0xDE},     {Key::Backslash, 0xDC},   {Key::Slash, 0xBF},
        {Key::LeftBracket, 0xDB}, {Key::RightBracket, 0xDD}, {Key::Minus, 0xBD},   {Key::Equals, 0xBB},
        {Key::Backtick, 0xC0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.virtual_key(), c.code) << int(c.key.value());
    // Pins Backtick as the last key before kCount; a key placed between the two breaks this
    // equality.
    EXPECT_EQ(Key::Backtick + 1, static_cast<int>(Key::kCount));
    // The table covers only the ends of the letter, digit and function-key runs, so these three
    // sample the middle: F7 is six past F1, 0x70 + 6 = 0x76.
    EXPECT_EQ(Key(Key::M).virtual_key(), 'M');
    EXPECT_EQ(Key(Key::Num5).virtual_key(), '5');
    EXPECT_EQ(Key(Key::F7).virtual_key(), 0x76);
}

TEST(Key, CombinationNames) {
    struct Case {
        const char* name;
        // Empty means the name must be rejected.
        std::optional<Key> key;
    };
    // Matching is exact: "Ctrl" and "ctrl " are rejected here, although parse_key_combo accepts
    // both case and spacing variants. "f" is the letter, while "f0", "f01" and "f13" fall outside
    // f1 to f12.
    const Case cases[] = {
        {"a", Key::A},          {"z", Key::Z},            {"0", Key::Num0},       {"9", Key::Num9},
        {"f1", Key::F1},        {"f10", Key::F10},        {"f12", Key::F12},      {"shift", Key::Shift},
        {"ctrl", Key::Control}, {"control", Key::Control}, {"alt", Key::Alt},     {"win", Key::Win},
        {"super", Key::Win},    {"windows", Key::Win},    {"up", Key::Up},        {"right", Key::Right},
        {"home", Key::Home},    {"end", Key::End},        {"pgup", Key::PageUp},  {"pageup", Key::PageUp},
        {"pgdn", Key::PageDown}, {"pagedown", Key::PageDown}, {"del", Key::Delete}, {"delete", Key::Delete},
        {"enter", Key::Enter},  {"return", Key::Enter},   {"tab", Key::Tab},      {"space", Key::Space},
        {"back", Key::Backspace}, {"backspace", Key::Backspace}, {"esc", Key::Escape}, {"escape", Key::Escape},
        // Keys without a name, and texts that are not names.
        {"ins", std::nullopt},  {"insert", std::nullopt}, {"capslock", std::nullopt}, {"pause", std::nullopt},
        {"comma", std::nullopt}, {",", std::nullopt},     {"f0", std::nullopt},   {"f13", std::nullopt},
        {"f01", std::nullopt},  {"f", Key::F},            {"", std::nullopt},     {"Ctrl", std::nullopt},
        {"ctrl ", std::nullopt}, {"A", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_from_name(c.name), c.key) << '"' << c.name << '"';
}

TEST(MouseButton, FlagsCarryTheAbsoluteBit) {
    // Each value is 0x8000 combined with the button's own bit, and up is the bit after down: left
    // gives 0x8000 | 0x0002, then 0x8000 | 0x0004.
    EXPECT_EQ(down_flags(MouseButton::Left), 0x8002u);
    EXPECT_EQ(up_flags(MouseButton::Left), 0x8004u);
    EXPECT_EQ(down_flags(MouseButton::Right), 0x8008u);
    EXPECT_EQ(up_flags(MouseButton::Right), 0x8010u);
    EXPECT_EQ(down_flags(MouseButton::Middle), 0x8020u);
    EXPECT_EQ(up_flags(MouseButton::Middle), 0x8040u);
}

TEST(Key, ParsedCombinationsAndTheShellsOwn) {
    struct Case {
        const char* text;
        bool shell;
    };
    // Order and extra modifiers do not matter: "alt+shift+tab" still counts because alt and tab
    // are both held. The false rows are near misses, such as "ctrl+tab" without alt.
    const Case cases[] = {
        {"win", true},           {"ctrl+esc", true},         {"Ctrl + Escape", true},       {"ctrl+shift+esc", true},
        {"shift+ctrl+esc", true}, {"alt+tab", true},          {"alt+shift+tab", true},       {"ALT+TAB", true},
        {"alt+esc", true},       {"ctrl+alt+delete", true},  {"ctrl+alt+del", true},        {"alt+ctrl+tab", true},
        {"alt+f4", false},       {"ctrl+tab", false},        {"ctrl+shift+s", false},       {"esc", false},
        {"tab", false},          {"alt", false},             {"ctrl+alt+d", false},         {"shift+tab", false},
    };
    for (const auto& c : cases) {
        const auto keys = parse_key_combo(c.text);
        // Must stop the test here, since the next line dereferences the result.
        ASSERT_TRUE(keys) << c.text;
        EXPECT_EQ(holds_shell_combination(*keys), c.shell) << c.text;
    }
    const auto parsed = parse_key_combo(" Ctrl + Shift + S ");
    ASSERT_TRUE(parsed);
    // Keys come back in the order written, with case and surrounding spaces ignored.
    EXPECT_EQ(*parsed, (std::vector<Key>{Key::Control, Key::Shift, Key::S}));
    const auto unknown = parse_key_combo("ctrl + Ins ");
    ASSERT_FALSE(unknown);
    // The error is the offending part alone, trimmed but in its original case.
    EXPECT_EQ(unknown.error(), "Ins");
}

}  // namespace
}  // namespace kelo::input
