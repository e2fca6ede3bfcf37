// The agent's IPC commands: the session record's controls ("initialize_agent", "pause_agent",
// "resume_agent", "stop_agent", and "execute_task", whose run is in task_run.hpp), which take
// effect at dispatch, in the order the requests came (AgentManager); the target window and the
// status ("set_target_window", "get_agent_status"); any window's element tree as text
// ("get_uia_tree"). Each holds the state mutex only for its own short update. All eight are
// decoded and registered here (register_agent_commands).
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

void set_target_window(AgentManager& manager, std::int64_t hwnd, std::string title, std::string app_name);
AgentStatusInfo get_agent_status(const AgentManager& manager);

// The window's (or its active popup's) element tree as indented text, read on one blocking
// thread; an AgentError display text, or "Task join error: {}".
runtime::Task<support::Result<std::string, std::string>> get_uia_tree(std::int64_t hwnd);

// The blocking part of get_uia_tree: a reader of its own, the tree, the text.
support::Result<std::string, std::string> read_uia_tree_text_blocking(std::int64_t hwnd);

// Registers every agent command, "execute_task" included.
void register_agent_commands(Registry& registry);

}  // namespace kelo::commands::agent
