/*
 * Registers the agent commands: a body decodes its arguments, fetches the shared AgentManager from
 * the application state where it needs one, awaits the matching function of commands::agent and
 * turns the result into JSON. Arguments are decoded before the manager is looked up, so a bad
 * argument is reported even when no manager is registered. Commands that have no data to return
 * reply with JSON null.
 */
#include <utility>

#include "commands/agent/commands.hpp"
#include "commands/agent/task_run.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {
namespace {

using commands::agent::AgentManager;

// The manager is registered at start-up; a build without it answers instead of crashing.
support::Result<std::shared_ptr<AgentManager>, std::string> agent_manager(const framework::App& app, const Args& args) {
    // Hands out shared ownership: a body that keeps the result in a local holds the manager alive
    // while its coroutine is suspended.
    if (auto manager = app.state<AgentManager>()) return manager;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

// The reply of a command that succeeded and has no data: JSON null, not an empty text or object.
Outcome null_reply() { return nlohmann::ordered_json(nullptr); }

}  // namespace

void register_agent_commands(Registry& registry) {
    // App and Args are taken by value so that the coroutine's frame holds them across a co_await;
    // a reference could outlive its target. A capture would not be covered, since it lives in the
    // closure and not in the frame.
    registry.add("execute_task", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(task, args.text("task"));
        KELO_CO_TRY(manager, agent_manager(app, args));
        KELO_CO_TRY(result, co_await commands::agent::execute_task(app, std::move(manager), std::move(task)));
        co_return nlohmann::ordered_json(std::move(result));
    }));
    registry.add("set_target_window", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(title, args.text("title"));
        KELO_CO_TRY(app_name, args.text("appName"));
        KELO_CO_TRY(manager, agent_manager(app, args));
        co_await commands::agent::set_target_window(*manager, hwnd, std::move(title), std::move(app_name));
        co_return null_reply();
    }));
    registry.add("initialize_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, agent_manager(app, args));
        co_await commands::agent::initialize_agent(*manager);
        co_return null_reply();
    }));
    // Works without a registered manager: hwnd is its one input, and the App stays unnamed.
    registry.add("get_uia_tree", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(text, co_await commands::agent::get_uia_tree(hwnd));
        co_return nlohmann::ordered_json(std::move(text));
    }));
    // The awaited status is used directly, without KELO_CO_TRY, so here only the manager lookup
    // can answer with an error.
    registry.add("get_agent_status", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, agent_manager(app, args));
        auto info = co_await commands::agent::get_agent_status(*manager);
        co_return info.to_json();
    }));
    registry.add("pause_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, agent_manager(app, args));
        co_await commands::agent::pause_agent(*manager);
        co_return null_reply();
    }));
    registry.add("resume_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, agent_manager(app, args));
        co_await commands::agent::resume_agent(*manager);
        co_return null_reply();
    }));
    registry.add("stop_agent", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(manager, agent_manager(app, args));
        co_await commands::agent::stop_agent(*manager);
        co_return null_reply();
    }));
}

}  // namespace kelo::lib
