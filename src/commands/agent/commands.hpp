// The agent's IPC commands: the session record's control ("initialize_agent",
// "set_target_window", "get_agent_status", "pause_agent", "resume_agent", "stop_agent"), any
// window's element tree as text ("get_uia_tree") and the task run ("execute_task", in
// task_run.hpp). Each takes the state mutex at most once, for its own short update. All eight
// are decoded and registered here (register_agent_commands).
#pragma once

#include <cstdint>
#include <string>

#include "commands/agent/session.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::agent {

// Stops a run under way (raising the stop signal), waits for it to end, then puts a fresh
// record in place (new session id, Idle).
runtime::Task<void> initialize_agent(AgentManager& manager);
runtime::Task<void> set_target_window(AgentManager& manager, std::int64_t hwnd, std::string title, std::string app_name);
runtime::Task<AgentStatusInfo> get_agent_status(AgentManager& manager);
// Paused, whatever the status was.
runtime::Task<void> pause_agent(AgentManager& manager);
// Paused becomes Running; any other status stays.
runtime::Task<void> resume_agent(AgentManager& manager);
// Raises the stop signal first, then sets Idle.
runtime::Task<void> stop_agent(AgentManager& manager);

// The window's (or its active popup's) element tree as indented text, read on one blocking
// thread; an AgentError display text, or "Task join error: {}".
runtime::Task<support::Result<std::string, std::string>> get_uia_tree(std::int64_t hwnd);

// The blocking part of get_uia_tree: a reader of its own, the tree, the text.
support::Result<std::string, std::string> read_uia_tree_text_blocking(std::int64_t hwnd);

// Registers every agent command, "execute_task" included.
void register_agent_commands(Registry& registry);

}  // namespace kelo::commands::agent
