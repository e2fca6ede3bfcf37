// The desktop agent's vocabulary: the one action the model chooses at each step, and how an
// action names the element it acts on. Both are only ever read from the model's JSON (strictly,
// with the reader's own messages) and shown as one-line debug text; the program never writes
// them as JSON.
//
//   auto action = json_read::read_text(R"({"type": "wait", "milliseconds": 500})", agent::action_reader());
//   agent::debug_text(*action) == "Wait { milliseconds: 500 }"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json_reader.hpp"

namespace kelo::agent {

// --- element targets --------------------------------------------------------------------------

namespace target {
struct ByName {
    std::string name;
    friend bool operator==(const ByName&, const ByName&) = default;
};
struct ByAutomationId {
    std::string automation_id;
    friend bool operator==(const ByAutomationId&, const ByAutomationId&) = default;
};
// Screen pixels of the primary display, origin at its top-left corner.
struct ByCoordinates {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ByCoordinates&, const ByCoordinates&) = default;
};
// Resolved by the visual locator before the action runs; the tree resolver refuses it.
struct ByDescription {
    std::string description;
    friend bool operator==(const ByDescription&, const ByDescription&) = default;
};
// The index-th (from 0) enabled, on-screen element whose control type equals control_type,
// compared without regard to case.
struct ByIndex {
    std::string control_type;
    std::uint64_t index = 0;
    friend bool operator==(const ByIndex&, const ByIndex&) = default;
};
}  // namespace target

// The variant order is the tag number of the JSON form and the order of the tag list in the
// reader's messages.
using ElementTarget =
    std::variant<target::ByName, target::ByAutomationId, target::ByCoordinates, target::ByDescription, target::ByIndex>;

// --- actions ----------------------------------------------------------------------------------

enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

namespace action {
struct Click {
    ElementTarget target;
    friend bool operator==(const Click&, const Click&) = default;
};
struct DoubleClick {
    ElementTarget target;
    friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};
struct RightClick {
    ElementTarget target;
    friend bool operator==(const RightClick&, const RightClick&) = default;
};
struct Type {
    ElementTarget target;
    std::string text;
    bool clear_first = false;
    friend bool operator==(const Type&, const Type&) = default;
};
// One text naming the whole combination ("ctrl+s"); the input layer interprets it.
struct KeyCombo {
    std::string keys;
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};
struct Scroll {
    ElementTarget target;
    ScrollDirection direction = ScrollDirection::Down;
    std::int32_t amount = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Wait {
    std::uint32_t milliseconds = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
};
struct LaunchApp {
    std::string app_name;
    std::optional<std::string> executable;
    std::optional<std::string> arguments;
    friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};
struct FocusWindow {
    std::string window_title_contains;
    friend bool operator==(const FocusWindow&, const FocusWindow&) = default;
};
struct Done {
    std::string result;
    friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
    std::string message;
    bool recoverable = false;
    friend bool operator==(const Error&, const Error&) = default;
};
struct AskUser {
    std::string question;
    friend bool operator==(const AskUser&, const AskUser&) = default;
};
}  // namespace action

// The variant order is the order of the tags in the reader's tag-list message.
using AgentAction = std::variant<action::Click, action::DoubleClick, action::RightClick, action::Type,
                                 action::KeyCombo, action::Scroll, action::Wait, action::LaunchApp,
                                 action::FocusWindow, action::Done, action::Error, action::AskUser>;

// The target of a click, double click, right click, type or scroll; null for the others.
ElementTarget* target_of(AgentAction& action);
const ElementTarget* target_of(const AgentAction& action);

// --- JSON readers (strict; messages worded by support::json_read) -----------------------------

// An object with "type" naming the variant ("by_name", ... or its number inside an action), or
// an array of the tag and the fields in order.
const support::json_read::TaggedUnion<ElementTarget>& element_target_reader();
// An object with "type" naming one of the twelve tags ("click", ... "ask_user"), or an array of
// the tag and the fields in order.
const support::json_read::TaggedUnion<AgentAction>& action_reader();

// --- debug texts: one line, texts quoted with support::debug_quote ----------------------------

// "Up", "Down", "Left", "Right".
std::string_view debug_text(ScrollDirection direction);
// ByName { name: "Save" }, ByCoordinates { x: 500, y: 300 }, ...
std::string debug_text(const ElementTarget& target);
// Wait { milliseconds: 500 }, LaunchApp { app_name: "Notepad", executable: Some("notepad.exe"), arguments: None }
std::string debug_text(const AgentAction& action);

}  // namespace kelo::agent
