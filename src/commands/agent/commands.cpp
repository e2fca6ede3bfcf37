#include "commands/agent/commands.hpp"

#include <utility>

#include "uia/tree.hpp"

namespace kelo::commands::agent {

using support::err;

runtime::Task<void> initialize_agent(AgentManager& manager) {
    co_await manager.update([](AgentState& state) { state = AgentState::create(); });
}

runtime::Task<void> set_target_window(AgentManager& manager, std::int64_t hwnd, std::string title,
                                      std::string app_name) {
    auto target = TargetWindow{hwnd, std::move(title), std::move(app_name)};
    co_await manager.update([&target](AgentState& state) {
        state.target_window = std::move(target);
        state.last_activity = runtime::clock().system_now();
    });
}

runtime::Task<AgentStatusInfo> get_agent_status(AgentManager& manager) {
    co_return co_await manager.inspect([](const AgentState& state) {
        AgentStatusInfo info;
        info.session_id = state.session_id;
        info.status = state.status.text();
        if (state.target_window) info.target_window = state.target_window->title;
        if (state.current_task) info.current_task = state.current_task->task;
        info.action_count = state.history.size();
        return info;
    });
}

runtime::Task<void> pause_agent(AgentManager& manager) {
    co_await manager.update([](AgentState& state) {
        state.status = AgentStatus::paused();
        state.last_activity = runtime::clock().system_now();
    });
}

runtime::Task<void> resume_agent(AgentManager& manager) {
    co_await manager.update([](AgentState& state) {
        if (state.status.kind() == AgentStatus::Kind::Paused) state.status = AgentStatus::running();
        state.last_activity = runtime::clock().system_now();
    });
}

runtime::Task<void> stop_agent(AgentManager& manager) {
    // Raised before the record is waited for, so a run sees it at its next check even while
    // this command still queues for the mutex.
    manager.raise_stop();
    co_await manager.update([](AgentState& state) { state.status = AgentStatus::idle(); });
}

support::Result<std::string, std::string> read_uia_tree_text_blocking(std::int64_t hwnd) {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return err(reader.error().display());
    auto tree = uia::tree::read_tree(*reader, hwnd);
    if (!tree) return err(tree.error().display());
    std::string text;
    tree->root.write_text(0, text);
    return text;
}

runtime::Task<support::Result<std::string, std::string>> get_uia_tree(std::int64_t hwnd) {
    auto job = [hwnd] { return read_uia_tree_text_blocking(hwnd); };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return err("Task join error: " + joined.error());
    co_return std::move(*joined);
}

}  // namespace kelo::commands::agent
