/*
 * Decodes the agent's IPC requests, applies them to the managed AgentManager and turns each
 * outcome into a JSON reply. The handlers come in two forms. Plain lambdas touch the manager while
 * the request is being dispatched and return a task that only delivers the reply or finishes the
 * run; coroutine lambdas decode their arguments and do their work once the runtime runs them. The
 * element tree command needs no manager and moves its blocking read to a worker thread.
 */
#include "commands/agent/commands.hpp"

#include <optional>
#include <utility>

#include "commands/agent/task_run.hpp"
#include "commands/command_table.hpp"
#include "uia/tree.hpp"

namespace kelo::commands::agent {

using support::err;

void set_target_window(AgentManager& manager, std::int64_t hwnd, std::string title, std::string app_name) {
    // Built before the update, so the callback has only a move and a clock read to do.
    auto target = TargetWindow{hwnd, std::move(title), std::move(app_name)};
    manager.update([&target](AgentState& state) {
        state.target_window = std::move(target);
        state.last_activity = runtime::clock().system_now();
    });
}

AgentStatusInfo get_agent_status(const AgentManager& manager) {
    // The values are copied out inside the callback, so the JSON can be built after inspect has
    // returned. begin_run clears the history, so the action count starts again from zero with each
    // run that begins.
    return manager.inspect([](const AgentState& state) {
        AgentStatusInfo info;
        info.session_id = state.session_id;
        info.status = state.status.text();
        if (state.target_window) info.target_window = state.target_window->title;
        if (state.current_task) info.current_task = state.current_task->task;
        info.action_count = state.history.size();
        return info;
    });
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
    // The job captures the handle by value because it runs on another thread.
    auto job = [hwnd] { return read_uia_tree_text_blocking(hwnd); };
    co_return co_await runtime::run_blocking_result(std::move(job));
}

namespace {

Outcome null_reply() { return nlohmann::ordered_json(nullptr); }

// Wraps an outcome that is already decided, so that a plain function can return the same task type
// as a coroutine.
runtime::Task<Outcome> reply_with(Outcome outcome) { co_return outcome; }

// A control takes effect here, at dispatch, before the next request is dispatched: not a
// coroutine, which would do nothing until the runtime runs it.
template <class F>
runtime::Task<Outcome> control_at_dispatch(const framework::App& app, const Args& args, F control) {
    auto manager = managed_state<AgentManager>(app, args);
    // Without a manager the control is not called, and the lookup's error becomes the reply.
    if (!manager) return reply_with(err(std::move(manager).error()));
    return control(std::move(*manager));
}

// The shared_ptr is taken by value: the coroutine's frame must keep the manager alive while it is
// suspended in tasks_ended.
runtime::Task<Outcome> reply_once_ended(std::shared_ptr<AgentManager> manager, std::uint64_t mark) {
    co_await manager->tasks_ended(mark);
    co_return null_reply();
}

// The ticket is already taken when the arguments are decoded here. If a step fails, the ticket is
// destroyed with the coroutine, and its destructor takes the task off the manager's list, so a
// malformed request does not block later tasks.
runtime::Task<Outcome> run_execute_task(framework::App app, Args args, std::optional<TaskTicket> ticket) {
    KELO_CO_TRY(task, args.text("task"));
    KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
    KELO_CO_TRY(result, co_await execute_task(app, std::move(manager), std::move(task), std::move(ticket)));
    co_return nlohmann::ordered_json(std::move(result));
}

}  // namespace

void register_agent_commands(Registry& registry) {
    registry.add("execute_task", RuntimeBody([](framework::App app, Args args) {
        // The task takes its place among the controls here, at dispatch: a stop or a pause
        // dispatched after it applies to it, and one dispatched before it does not.
        auto manager = managed_state<AgentManager>(app, args);
        // Without a manager there is no ticket; run_execute_task then repeats the lookup and
        // replies with its error.
        return run_execute_task(std::move(app), std::move(args), manager ? task_arrives(**manager) : std::nullopt);
    }));
    registry.add("set_target_window", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        // A failed decode ends the handler with that error, so the stored target window changes
        // only when all three arguments are valid.
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(title, args.text("title"));
        KELO_CO_TRY(app_name, args.text("appName"));
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        set_target_window(*manager, hwnd, std::move(title), std::move(app_name));
        co_return null_reply();
    }));
    registry.add("initialize_agent", RuntimeBody([](framework::App app, Args args) {
        // The reply waits for the tasks before the new session to end; the tasks after it are
        // the new session's.
        return control_at_dispatch(app, args, [](std::shared_ptr<AgentManager> manager) {
            // The mark is the number of the last task to arrive. If tasks 1 to 3 have arrived it
            // is 3, so the reply waits for those still live among them and not for task 4.
            const std::uint64_t mark = manager->new_session();
            return reply_once_ended(std::move(manager), mark);
        });
    }));
    registry.add("get_uia_tree", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(text, co_await get_uia_tree(hwnd));
        co_return nlohmann::ordered_json(std::move(text));
    }));
    registry.add("get_agent_status", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, managed_state<AgentManager>(app, args));
        co_return get_agent_status(*manager).to_json();
    }));
    // The reference to the registry is used only during registration, while each registered body
    // keeps its own copy of the member pointer, because it runs after this function has returned.
    const auto add_control = [&registry](std::string_view name, void (AgentManager::*control)()) {
        registry.add(name, RuntimeBody([control](framework::App app, Args args) {
            return control_at_dispatch(app, args, [control](std::shared_ptr<AgentManager> manager) {
                ((*manager).*control)();
                return reply_with(null_reply());
            });
        }));
    };
    add_control("pause_agent", &AgentManager::pause);
    add_control("resume_agent", &AgentManager::resume);
    add_control("stop_agent", &AgentManager::stop);
}

}  // namespace kelo::commands::agent
