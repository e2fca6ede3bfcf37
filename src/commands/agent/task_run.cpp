#include "commands/agent/task_run.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "commands/agent/app_windows.hpp"
#include "commands/agent/thought.hpp"
#include "runtime/abort_on_change.hpp"
#include "system/desktop_lock.hpp"
#include "system/window.hpp"

#ifndef KELO_DEVELOPMENT_BUILD
#define KELO_DEVELOPMENT_BUILD 0
#endif

namespace kelo::commands::agent {

namespace vision = kelo::agent::vision;
using support::err;
using vision::VisionClient;

namespace {

using Text = support::Result<std::string, std::string>;

// --- the set-up: the record, the analysis, the window ------------------------------------------

// A stop ends the run as stopped whatever it was doing: the status stays as "stop_agent" (or
// a new session) set it.
Text stopped_run() { return err(std::string(kTaskStopped)); }

// Every other ending leaves its error as the status.
Text fail(AgentManager& manager, const RunScope& run, std::string message) {
    auto set_failed = [&message](AgentState& state) { state.status = AgentStatus::failed(message); };
    if (!update_own(manager, run, set_failed) && stop_seen(run.stop)) return stopped_run();
    return err(std::move(message));
}

// A set-up failure is also shown to the operator.
Text fail_setup(framework::App app, AgentManager& manager, const RunScope& run, std::string message) {
    if (stop_seen(run.stop)) return stopped_run();
    emit_agent_thought(app, thought::Error{message});
    return fail(manager, run, std::move(message));
}

using Analysis = support::Result<vision::TaskAnalysis, std::string>;

// The model names the application the task needs, from the titles of the open windows: the
// plan, or the text the run fails with; nothing when a stop came first.
runtime::Task<std::optional<Analysis>> analyze(framework::App app, const VisionClient& client, const std::string& task,
                                               const RunScope& run) {
    auto list_job = [] { return system::window::list_window_titles(); };
    auto windows = co_await runtime::run_blocking(std::move(list_job));
    if (!windows) co_return Analysis(err(std::move(windows).error()));
    std::vector<std::string> titles;
    for (auto& window : *windows) titles.push_back(std::move(window.title));
    emit_agent_thought(app,
                       thought::Thinking{fmt::format("Found {} open windows, analyzing which app to use...", titles.size())});

    auto ask = [client, task, titles] { return client.analyze_task(task, titles); };
    auto analysis = co_await runtime::abort_on_change(std::move(ask), run.stop);
    if (!analysis) co_return Analysis(err(std::move(analysis).error()));
    if (!*analysis) co_return std::nullopt;
    if (!**analysis) co_return Analysis(err((*analysis)->error().display()));
    vision::TaskAnalysis plan = std::move(***analysis);
    emit_agent_thought(app, thought::AppIdentified{plan.target_application.name, plan.requires_app_launch});
    emit_agent_thought(app, thought::Planning{plan.task_summary});
    co_return Analysis(std::move(plan));
}

// The application the analysis named, what starts it, and the title part its window is found by.
struct TargetApp {
    std::string name;
    std::string executable;
    std::string search_title;
};

TargetApp target_app_of(const vision::TargetApplication& target) {
    // A blank hint would match any window: it counts as absent.
    std::string search_title =
        target.window_title_hint && !blank_text(*target.window_title_hint) ? *target.window_title_hint : target.name;
    return TargetApp{target.name, executable_for(target.name, target.executable), std::move(search_title)};
}

using Located = support::Result<platform::Hwnd, std::string>;

// Starts the application and waits for its window: the window, or the set-up's failure text
// (`no_window` when the window does not appear); nothing when a stop came first.
runtime::Task<std::optional<Located>> launch_and_wait(framework::App app, AgentManager& manager, const TargetApp& target,
                                                      const RunScope& run, std::string no_window) {
    if (!co_await manager.carry_on_unless_held(run)) co_return std::nullopt;
    emit_agent_thought(app, thought::LaunchingApp{target.name});
    auto launched = co_await launch_allowed(target.name, target.executable, std::nullopt);
    if (!launched) {
        co_return Located(err(fmt::format("App '{}' not installed or could not be launched: {}", target.name,
                                          launched.error().display())));
    }
    auto found = co_await wait_for_titled(target.search_title, run.stop);
    if (!found) co_return Located(err(std::move(found).error()));
    if (!*found) co_return std::nullopt;
    if (!**found) co_return Located(err(std::move(no_window)));
    co_return Located(***found);
}

// The window of the application the plan names, found or launched, and in front: the window,
// or the set-up's failure text; nothing when a stop came first.
// A pause holds the set-up before it launches and before it brings a window forward.
runtime::Task<std::optional<Located>> find_window(framework::App app, AgentManager& manager,
                                                  const vision::TaskAnalysis& plan, const RunScope& run) {
    const TargetApp target = target_app_of(plan.target_application);
    std::optional<Located> located = Located(platform::kNoWindow);
    if (plan.requires_app_launch) {
        located = co_await launch_and_wait(
            app, manager, target, run,
            fmt::format("App '{}' launched but window did not appear. It may not be installed correctly.", target.name));
    } else {
        if (!co_await manager.carry_on_unless_held(run)) co_return std::nullopt;
        // Found but kept behind another window is not "not found": that is checked below.
        auto focused = co_await focus_titled(target.search_title, false);
        if (focused) {
            located = Located(*focused);
        } else {
            emit_agent_thought(app, thought::Thinking{fmt::format("Window '{}' not found, attempting to launch app...",
                                                                  target.search_title)});
            located = co_await launch_and_wait(app, manager, target, run,
                                               fmt::format("App '{}' not installed", target.name));
        }
    }
    if (!located || stop_seen(run.stop)) co_return std::nullopt;
    if (!*located) co_return located;
    if (!co_await manager.carry_on_unless_held(run)) co_return std::nullopt;
    // "window_focused" is told only of a window that is in front.
    if (!co_await bring_forward(**located)) co_return Located(err(not_in_front(target.search_title).display()));
    emit_agent_thought(app, thought::WindowFocused{target.search_title});
    co_return located;
}

// The run's ending after the step loop: the result as Completed, told as "task_complete", or the
// loop's error as Failed. A stop leaves the status as the stop set it.
Text finish(framework::App app, AgentManager& manager, const RunScope& run, LoopEnding ending) {
    if (ending.stopped) return std::move(ending.outcome);
    if (!ending.outcome) return fail(manager, run, std::move(ending.outcome).error());
    const std::string result = *ending.outcome;
    auto complete = [&result](AgentState& state) { state.status = AgentStatus::completed(result); };
    if (!update_own(manager, run, complete)) return stopped_run();
    emit_agent_thought(app, thought::TaskComplete{result});
    return result;
}

}  // namespace

bool task_run_allowed(bool development_build, std::optional<std::string_view> allow_agent) {
    return development_build && allow_agent && *allow_agent == "1";
}

bool task_run_allowed() {
    const char* allow = std::getenv("KELO_ALLOW_AGENT");
    return task_run_allowed(KELO_DEVELOPMENT_BUILD != 0,
                            allow != nullptr ? std::optional<std::string_view>(allow) : std::nullopt);
}

std::optional<TaskTicket> task_arrives(AgentManager& manager) {
    if (!task_run_allowed()) return std::nullopt;
    return manager.task_arrives();
}

runtime::Task<Text> execute_task(framework::App app, std::shared_ptr<AgentManager> manager, std::string task,
                                 std::optional<TaskTicket> ticket) {
    if (!ticket) co_return err(std::string(kTaskDisabled));
    co_return co_await run_task(std::move(app), std::move(manager), std::move(task), &VisionClient::create,
                                std::move(*ticket));
}

runtime::Task<Text> run_task(framework::App app, std::shared_ptr<AgentManager> manager, std::string task,
                             ClientFactory make_client, TaskTicket ticket) {
    // Two runs would drive the one desktop at once; a run that a stop has ended and that is
    // only winding down is waited for (kStoppedRunEndWait at most) rather than refused.
    const AgentManager::Turn turn = co_await manager->await_turn(ticket, kStoppedRunEndWait);
    if (turn == AgentManager::Turn::Stopped) co_return stopped_run();
    if (turn == AgentManager::Turn::Refused) co_return err(std::string(kTaskAlreadyRunning));
    // Nor may it drive the desktop while a workflow run does.
    auto desktop = system::desktop::try_lease_desktop();
    if (!desktop) co_return err(std::string(system::desktop::kDesktopBusy));
    std::optional<RunScope> begun = manager->begin_run(ticket, task);
    if (!begun) co_return stopped_run();
    const RunScope run = std::move(*begun);
    // A pause sent after the task holds it here, before it has done anything.
    if (!co_await manager->carry_on_unless_held(run)) co_return stopped_run();

    emit_agent_thought(app, thought::Thinking{fmt::format("Analyzing task: {}", task)});
    auto made = make_client();
    if (!made) co_return fail(*manager, run, made.error().display());
    const VisionClient client = std::move(*made).with_app_handle(app);
    auto analysis = co_await analyze(app, client, task, run);
    if (!analysis) co_return stopped_run();
    if (!*analysis) co_return fail(*manager, run, std::move(*analysis).error());
    const vision::TaskAnalysis plan = std::move(**analysis);

    auto located = co_await find_window(app, *manager, plan, run);
    if (!located) co_return stopped_run();
    if (!*located) co_return fail_setup(app, *manager, run, std::move(*located).error());
    const platform::Hwnd window = **located;
    const std::string& name = plan.target_application.name;
    auto set_target = [window, &name](AgentState& state) {
        state.target_window = TargetWindow{window, name, name};
        state.last_activity = runtime::clock().system_now();
    };
    if (!update_own(*manager, run, set_target)) co_return stopped_run();

    LoopEnding ending = co_await run_agent_loop(app, manager, client, task, plan.initial_steps, run, window);
    co_return finish(app, *manager, run, std::move(ending));
}


}  // namespace kelo::commands::agent
