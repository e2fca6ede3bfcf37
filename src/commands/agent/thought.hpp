// The agent's progress events: the payload of "agent_thought", sent to every web view while a
// task runs. Each is one JSON object whose first key "type" names the kind.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace kelo::commands::agent {

namespace thought {
struct Thinking { std::string message; };
struct AppIdentified { std::string app_name; bool needs_launch = false; };
struct LaunchingApp { std::string app_name; };
struct WindowFocused { std::string title; };
struct Planning { std::string summary; };
struct Executing { std::string action; std::string reasoning; };
struct ActionComplete { std::string action; bool success = false; };
struct TaskComplete { std::string result; };
struct Error { std::string message; };
struct NeedInput { std::string question; };
}  // namespace thought

using AgentThought = std::variant<thought::Thinking, thought::AppIdentified, thought::LaunchingApp,
                                  thought::WindowFocused, thought::Planning, thought::Executing,
                                  thought::ActionComplete, thought::TaskComplete, thought::Error,
                                  thought::NeedInput>;

inline constexpr std::string_view kAgentThoughtEvent = "agent_thought";

// {"type": "thinking", "message": ...}, {"type": "app_identified", "app_name": ..., "needs_launch": ...}, ...
nlohmann::ordered_json to_json(const AgentThought& thought);

// Emits "agent_thought" to every web view; a failure to emit is dropped.
void emit_agent_thought(const framework::App& app, const AgentThought& thought);

}  // namespace kelo::commands::agent
