#include "commands/agent/commands.hpp"

#include <optional>
#include <utility>

#include "commands/agent/task_run.hpp"
#include "commands/command_table.hpp"
#include "uia/tree.hpp"

namespace kelo::commands::agent {

using support::err;

runtime::Task<void> initialize_agent(AgentManager& manager) {
    // A run under way belongs to the session being replaced: it is stopped as "stop_agent"
    // stops it, and the new session begins once it has ended.
    manager.raise_stop();
    co_await manager.run_finished();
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
    co_return co_await runtime::run_blocking_result(std::move(job));
}

namespace {

Outcome null_reply() { return nlohmann::ordered_json(nullptr); }

runtime::Task<Outcome> run_execute_task(framework::App app, Args args, std::optional<runtime::WatchReceiver<bool>> stop) {
    KELO_CO_TRY(task, args.text("task"));
    KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
    KELO_CO_TRY(result, co_await execute_task(app, std::move(manager), std::move(task), std::move(*stop)));
    co_return nlohmann::ordered_json(std::move(result));
}

}  // namespace

void register_agent_commands(Registry& registry) {
    // Not a coroutine: the stop signal is read here, at dispatch, in the order the requests
    // came, so a "stop_agent" sent right after this command stops its run.
    registry.add("execute_task", RuntimeBody([](framework::App app, Args args) {
        auto manager = managed_state<AgentManager>(app, args);
        std::optional<runtime::WatchReceiver<bool>> stop;
        if (manager) stop = (*manager)->stop_receiver();
        return run_execute_task(std::move(app), std::move(args), std::move(stop));
    }));
    registry.add("set_target_window", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(title, args.text("title"));
        KELO_CO_TRY(app_name, args.text("appName"));
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_await set_target_window(*manager, hwnd, std::move(title), std::move(app_name));
        co_return null_reply();
    }));
    registry.add("initialize_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_await initialize_agent(*manager);
        co_return null_reply();
    }));
    registry.add("get_uia_tree", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(text, co_await get_uia_tree(hwnd));
        co_return nlohmann::ordered_json(std::move(text));
    }));
    registry.add("get_agent_status", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        auto info = co_await get_agent_status(*manager);
        co_return info.to_json();
    }));
    registry.add("pause_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_await pause_agent(*manager);
        co_return null_reply();
    }));
    registry.add("resume_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_await resume_agent(*manager);
        co_return null_reply();
    }));
    registry.add("stop_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_await stop_agent(*manager);
        co_return null_reply();
    }));
}

}  // namespace kelo::commands::agent
