#include "commands/agent/task_run.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "capture/screenshot.hpp"
#include "commands/agent/commands.hpp"
#include "commands/agent/executor.hpp"
#include "commands/agent/locator.hpp"
#include "commands/agent/thought.hpp"
#include "runtime/until_changed.hpp"
#include "support/text.hpp"
#include "system/desktop_lock.hpp"
#include "system/process.hpp"
#include "system/window.hpp"

#ifndef KELO_DEVELOPMENT_BUILD
#define KELO_DEVELOPMENT_BUILD 0
#endif

namespace kelo::commands::agent {

namespace action = kelo::agent::action;
namespace vision = kelo::agent::vision;
using error::AgentError;
using kelo::agent::AgentAction;
using support::err;
using vision::VisionClient;

namespace {

using Text = support::Result<std::string, std::string>;

constexpr std::uint64_t kWindowWaitMs = 10000;
constexpr auto kPauseAfterLaunch = std::chrono::seconds(1);
constexpr auto kPauseAfterFocus = std::chrono::milliseconds(200);
constexpr auto kPauseAfterAction = std::chrono::milliseconds(300);

bool blank(std::string_view text) { return support::trim_unicode_whitespace(text).empty(); }

// A stop raised after the run began (the receiver's seen mark is the run's start).
bool stop_seen(const runtime::WatchReceiver<bool>& stop) { return stop.has_changed() && stop.borrow(); }

// The model names what to start: only what the allow-list holds, and never with arguments of
// its own.
system::process::LaunchResult launch_checked(const std::string& app_name, const std::string& executable,
                                             const std::optional<std::string>& arguments) {
    if (arguments && !arguments->empty()) {
        return err(AgentError::system("Refused: launch arguments from the model are not allowed"));
    }
    if (!system::process::on_launch_allow_list(executable)) {
        return err(AgentError::system(fmt::format("Refused: '{}' is not on the launch allow-list", executable)));
    }
    return system::process::launch_application(app_name, executable, std::nullopt);
}

runtime::Task<system::process::LaunchResult> launch(std::string app_name, std::string executable,
                                                    std::optional<std::string> arguments) {
    auto job = [app_name, executable, arguments] { return launch_checked(app_name, executable, arguments); };
    auto launched = co_await runtime::run_blocking(std::move(job));
    if (!launched) co_return err(AgentError::system(launched.error()));
    co_return std::move(*launched);
}

// The executable for a name: the given one, else the alias, else the name itself.
std::string executable_for(const std::string& name, const std::optional<std::string>& executable) {
    if (executable) return *executable;
    return system::process::resolve_app_alias(name).value_or(name);
}

AgentError not_in_front(std::string_view title) {
    return AgentError::system(fmt::format("Window '{}' could not be brought to the foreground", title));
}

// Finds the window by a part of its title and brings it forward. A blank part would match
// whatever window is in front, so it is refused. With `must_be_in_front`, a window that stays
// behind another is a failure too.
system::window::SystemResult<platform::Hwnd> focus_checked(const std::string& title_part, bool must_be_in_front) {
    if (blank(title_part)) return err(AgentError::system("Refused: a blank window title matches any window"));
    auto window = system::window::focus_window_by_title(title_part);
    if (!window) return err(std::move(window).error());
    if (must_be_in_front && !system::window::bring_to_foreground(*window)) return err(not_in_front(title_part));
    return *window;
}

runtime::Task<system::window::SystemResult<platform::Hwnd>> focus(std::string title_part, bool must_be_in_front) {
    auto job = [title_part, must_be_in_front] { return focus_checked(title_part, must_be_in_front); };
    auto focused = co_await runtime::run_blocking(std::move(job));
    if (!focused) co_return err(AgentError::system(focused.error()));
    co_return std::move(*focused);
}

runtime::Task<bool> bring_forward(platform::Hwnd window) {
    auto job = [window] { return system::window::bring_to_foreground(window); };
    auto brought = co_await runtime::run_blocking(std::move(job));
    co_return brought && *brought;
}

// Waits for a window of a just-launched application; a blank title is refused.
runtime::Task<system::window::SystemResult<platform::Hwnd>> wait_for(std::string title_part) {
    if (blank(title_part)) co_return err(AgentError::system("Refused: a blank window title matches any window"));
    co_return co_await system::window::wait_for_window(std::move(title_part), kWindowWaitMs);
}

// The screenshot of the step as Base64 PNG, captured and encoded on one blocking thread.
Text capture_screen_png() {
    auto image = capture::screenshot::capture_screen();
    if (!image) return err(image.error().display());
    auto png = capture::screenshot::encode_png_base64(*image);
    if (!png) return err(AgentError(std::move(png).error()).display());
    return std::move(*png);
}

// What a recent action names in the step prompt: its kind, and what it was done to.
vision::RecentAction recent_action(const ActionRecord& record) {
    vision::RecentAction out;
    out.reasoning = record.reasoning;
    out.success = record.success;
    const std::string debug = kelo::agent::debug_text(record.action);
    out.action = debug.substr(0, debug.find(' '));
    if (const auto* target = kelo::agent::target_of(record.action)) {
        out.target = kelo::agent::debug_text(*target);
    } else if (const auto* keys = std::get_if<action::KeyCombo>(&record.action)) {
        out.target = keys->keys;
    } else if (const auto* launch_app = std::get_if<action::LaunchApp>(&record.action)) {
        out.target = launch_app->app_name;
    } else if (const auto* focus_window = std::get_if<action::FocusWindow>(&record.action)) {
        out.target = focus_window->window_title_contains;
    } else if (const auto* wait = std::get_if<action::Wait>(&record.action)) {
        out.target = fmt::format("{}ms", wait->milliseconds);
    } else {
        out.target = "-";
    }
    if (!record.success) out.action += " (" + record.text + ")";
    return out;
}

runtime::Task<std::vector<vision::RecentAction>> recent_actions(AgentManager& manager) {
    co_return co_await manager.inspect([](const AgentState& state) {
        std::vector<vision::RecentAction> out;
        const std::size_t first =
            state.history.size() > kRecentActionsInPrompt ? state.history.size() - kRecentActionsInPrompt : 0;
        for (std::size_t i = first; i < state.history.size(); ++i) out.push_back(recent_action(state.history[i]));
        return out;
    });
}

runtime::Task<void> record_action(AgentManager& manager, ActionRecord record) {
    auto append = [&record](AgentState& state) { state.history.push_back(std::move(record)); };
    co_await manager.update(append);
}

// A paused status holds the run here until it changes (resume, stop, a new session).
runtime::Task<void> wait_while_paused(AgentManager& manager) {
    auto changes = manager.status_changes();
    for (;;) {
        const bool paused = co_await manager.inspect(
            [](const AgentState& state) { return state.status.kind() == AgentStatus::Kind::Paused; });
        if (!paused) co_return;
        co_await changes.changed();
    }
}

LoopEnding ended(Text outcome) { return LoopEnding{std::move(outcome), false}; }
LoopEnding stopped() { return LoopEnding{err(std::string(kTaskStopped)), true}; }

}  // namespace

bool task_run_allowed(bool development_build, std::optional<std::string_view> allow_agent) {
    return development_build && allow_agent && *allow_agent == "1";
}

bool task_run_allowed() {
    const char* allow = std::getenv("KELO_ALLOW_AGENT");
    return task_run_allowed(KELO_DEVELOPMENT_BUILD != 0,
                            allow != nullptr ? std::optional<std::string_view>(allow) : std::nullopt);
}

runtime::Task<Text> execute_task(framework::App app, std::shared_ptr<AgentManager> manager, std::string task) {
    if (!task_run_allowed()) co_return err(std::string(kTaskDisabled));
    co_return co_await run_task(std::move(app), std::move(manager), std::move(task), &VisionClient::create);
}

runtime::Task<Text> run_task(framework::App app, std::shared_ptr<AgentManager> manager, std::string task,
                             ClientFactory make_client) {
    // Two runs would drive the one desktop at once.
    if (!manager->try_begin_run()) co_return err(std::string(kTaskAlreadyRunning));
    struct RunSlot {
        AgentManager& manager;
        ~RunSlot() { manager.end_run(); }
    } slot{*manager};
    // Nor may it drive the desktop while a workflow run does.
    auto desktop = system::desktop::try_lease_desktop();
    if (!desktop) co_return err(std::string(system::desktop::kDesktopBusy));

    // Only stops raised from here on end this run.
    runtime::WatchReceiver<bool> stop = co_await manager->stop_receiver();
    auto start = [&task](AgentState& state) {
        state.status = AgentStatus::running();
        state.current_task = TaskRecord{task};
        state.history.clear();
    };
    co_await manager->update(start);

    // Every ending but a stop leaves its error as the status.
    auto fail = [&manager](std::string message) -> runtime::Task<Text> {
        auto set_failed = [&message](AgentState& state) { state.status = AgentStatus::failed(message); };
        co_await manager->update(set_failed);
        co_return err(std::move(message));
    };
    // A set-up failure is also shown to the operator.
    auto fail_setup = [&app, &fail](std::string message) -> runtime::Task<Text> {
        emit_agent_thought(app, thought::Error{message});
        co_return co_await fail(std::move(message));
    };

    emit_agent_thought(app, thought::Thinking{fmt::format("Analyzing task: {}", task)});
    auto made = make_client();
    if (!made) co_return co_await fail(made.error().display());
    const VisionClient client = std::move(*made).with_app_handle(app);

    auto list_job = [] { return system::window::list_window_titles(); };
    auto windows = co_await runtime::run_blocking(std::move(list_job));
    if (!windows) co_return co_await fail(windows.error());
    std::vector<std::string> titles;
    for (auto& window : *windows) titles.push_back(std::move(window.title));
    emit_agent_thought(app,
                       thought::Thinking{fmt::format("Found {} open windows, analyzing which app to use...", titles.size())});

    auto analyze = [client, task, titles] { return client.analyze_task(task, titles); };
    auto analysis = co_await runtime::unless_changed(std::move(analyze), stop);
    if (!analysis) co_return err(std::string(kTaskStopped));
    if (!*analysis) co_return co_await fail(analysis->error().display());
    const vision::TaskAnalysis plan = std::move(**analysis);
    const vision::TargetApplication& target_app = plan.target_application;
    const std::string& name = target_app.name;

    emit_agent_thought(app, thought::AppIdentified{name, plan.requires_app_launch});
    emit_agent_thought(app, thought::Planning{plan.task_summary});

    // A blank hint would match any window: it counts as absent.
    const std::string search_title =
        target_app.window_title_hint && !blank(*target_app.window_title_hint) ? *target_app.window_title_hint : name;
    const std::string executable = executable_for(name, target_app.executable);

    // Starts the application and waits for its window; the set-up's failure text otherwise.
    auto launch_and_wait = [&](std::string no_window) -> runtime::Task<support::Result<platform::Hwnd, std::string>> {
        emit_agent_thought(app, thought::LaunchingApp{name});
        auto launched = co_await launch(name, executable, std::nullopt);
        if (!launched) {
            co_return err(fmt::format("App '{}' not installed or could not be launched: {}", name,
                                      launched.error().display()));
        }
        auto found = co_await wait_for(search_title);
        if (!found) co_return err(std::move(no_window));
        co_return *found;
    };

    support::Result<platform::Hwnd, std::string> located = platform::kNoWindow;
    if (plan.requires_app_launch) {
        located = co_await launch_and_wait(
            fmt::format("App '{}' launched but window did not appear. It may not be installed correctly.", name));
    } else {
        // Found but kept behind another window is not "not found": that is checked below.
        auto focused = co_await focus(search_title, false);
        if (focused) {
            located = *focused;
        } else {
            emit_agent_thought(
                app, thought::Thinking{fmt::format("Window '{}' not found, attempting to launch app...", search_title)});
            located = co_await launch_and_wait(fmt::format("App '{}' not installed", name));
        }
    }
    if (!located) co_return co_await fail_setup(std::move(located).error());
    const platform::Hwnd window = *located;
    // "window_focused" is told only of a window that is in front.
    if (!co_await bring_forward(window)) co_return co_await fail_setup(not_in_front(search_title).display());
    emit_agent_thought(app, thought::WindowFocused{search_title});

    auto set_target = [window, &name](AgentState& state) {
        state.target_window = TargetWindow{window, name, name};
        state.last_activity = runtime::clock().system_now();
    };
    co_await manager->update(set_target);

    LoopEnding ending = co_await run_agent_loop(app, manager, client, task, plan.initial_steps, stop, window);
    if (ending.outcome) {
        const std::string result = *ending.outcome;
        auto complete = [&result](AgentState& state) { state.status = AgentStatus::completed(result); };
        co_await manager->update(complete);
        emit_agent_thought(app, thought::TaskComplete{result});
        co_return result;
    }
    if (ending.stopped) co_return std::move(ending.outcome);
    co_return co_await fail(std::move(ending.outcome).error());
}

runtime::Task<LoopEnding> run_agent_loop(framework::App app, std::shared_ptr<AgentManager> manager,
                                         VisionClient client, std::string task, std::vector<std::string> initial_steps,
                                         runtime::WatchReceiver<bool> stop, std::int64_t target_window) {
    // The planned steps are not shown to the model: each step decides from the screen, the task
    // and what the run has done so far.
    (void)initial_steps;
    auto& clock = runtime::clock();
    for (std::uint32_t step = 0;;) {
        co_await wait_while_paused(*manager);
        if (stop_seen(stop)) {
            emit_agent_thought(app, thought::Thinking{std::string(kTaskStopped)});
            co_return stopped();
        }
        if (++step > kMaxSteps) co_return ended(err(std::string(kMaxIterationsExceeded)));
        emit_agent_thought(app, thought::Thinking{fmt::format("Step {}: Analyzing screen...", step)});

        auto shot_job = [] { return capture_screen_png(); };
        auto shot = co_await runtime::run_blocking(std::move(shot_job));
        if (!shot) co_return ended(err(std::move(shot).error()));
        if (!*shot) co_return ended(err(std::move(*shot).error()));
        const std::string screenshot = std::move(**shot);

        auto tree_job = [target_window] { return read_uia_tree_text_blocking(target_window); };
        auto tree = co_await runtime::run_blocking(std::move(tree_job));
        if (!tree) co_return ended(err(std::move(tree).error()));
        if (!*tree) co_return ended(err(std::move(*tree).error()));

        emit_agent_thought(app, thought::Thinking{"Deciding next action..."});
        std::vector<vision::RecentAction> recent = co_await recent_actions(*manager);
        auto decide = [client, screenshot, tree_text = std::move(**tree), task, recent = std::move(recent)] {
            return client.analyze_screen(screenshot, tree_text, task, std::nullopt, recent);
        };
        auto reply = co_await runtime::unless_changed(std::move(decide), stop);
        if (!reply) co_return stopped();
        if (!*reply) co_return ended(err(reply->error().display()));
        vision::VLMResponse decision = std::move(**reply);
        if (stop_seen(stop)) co_return stopped();

        emit_agent_thought(app, thought::Executing{kelo::agent::debug_text(decision.action), decision.reasoning});
        AgentAction chosen = std::move(decision.action);

        if (const auto* launch_app = std::get_if<action::LaunchApp>(&chosen)) {
            emit_agent_thought(app, thought::LaunchingApp{launch_app->app_name});
            auto launched = co_await launch(launch_app->app_name,
                                            executable_for(launch_app->app_name, launch_app->executable),
                                            launch_app->arguments);
            if (!launched) co_return ended(err(launched.error().display()));
            const std::string done = fmt::format("Launched {}", launch_app->app_name);
            emit_agent_thought(app, thought::ActionComplete{done, true});
            ActionRecord record{chosen, done, true, decision.reasoning};
            co_await record_action(*manager, std::move(record));
            co_await clock.sleep(kPauseAfterLaunch);
            continue;
        }
        if (const auto* focus_window = std::get_if<action::FocusWindow>(&chosen)) {
            const std::string title = focus_window->window_title_contains;
            auto focused = co_await focus(title, true);
            if (!focused) co_return ended(err(focused.error().display()));
            emit_agent_thought(app, thought::WindowFocused{title});
            const std::string done = fmt::format("Focused window: {}", title);
            emit_agent_thought(app, thought::ActionComplete{done, true});
            ActionRecord record{chosen, done, true, decision.reasoning};
            co_await record_action(*manager, std::move(record));
            co_await clock.sleep(kPauseAfterFocus);
            continue;
        }
        if (const auto* finished = std::get_if<action::Done>(&chosen)) {
            emit_agent_thought(app, thought::ActionComplete{"Task completed", true});
            co_return ended(finished->result);
        }
        if (const auto* failed = std::get_if<action::Error>(&chosen)) {
            emit_agent_thought(app, thought::Error{failed->message});
            co_return ended(err(failed->message));
        }
        if (const auto* ask = std::get_if<action::AskUser>(&chosen)) {
            emit_agent_thought(app, thought::NeedInput{ask->question});
            co_return ended(err(fmt::format("Need user input: {}", ask->question)));
        }

        // An element or keyboard action: a described target is placed on this step's screenshot.
        if (auto* target = kelo::agent::target_of(chosen)) {
            auto locate = [target = *target, client, screenshot] {
                return resolve_visual_target(target, client, screenshot);
            };
            auto located = co_await runtime::unless_changed(std::move(locate), stop);
            if (!located) co_return stopped();
            if (!*located) co_return ended(err(std::move(*located).error()));
            *target = std::move(**located);
        }
        auto execute_job = [chosen, target_window, stop] {
            return execute_action_blocking(chosen, target_window, [stop] { return stop_seen(stop); });
        };
        auto executed = co_await runtime::run_blocking(std::move(execute_job));
        if (!executed) co_return ended(err(std::move(executed).error()));
        const bool success = static_cast<bool>(*executed);
        std::string text = success ? std::move(**executed) : std::move(*executed).error();
        emit_agent_thought(app, thought::ActionComplete{text, success});
        // Named first: g++ 12 destroys an aggregate temporary twice in a statement with co_await.
        ActionRecord record{std::move(chosen), std::move(text), success, decision.reasoning};
        co_await record_action(*manager, std::move(record));
        co_await clock.sleep(kPauseAfterAction);
    }
}

}  // namespace kelo::commands::agent
