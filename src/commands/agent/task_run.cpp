#include "commands/agent/task_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "capture/screenshot.hpp"
#include "commands/agent/commands.hpp"
#include "commands/agent/executor.hpp"
#include "commands/agent/locator.hpp"
#include "commands/agent/thought.hpp"
#include "input/keyboard.hpp"
#include "runtime/abort_on_change.hpp"
#include "support/cases.hpp"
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

// What typing and key combinations ask between their batches: the run's stop, and the hold of a
// pause, which they wait out on their blocking thread (a stop ends that wait too).
input::InputControl input_control(std::shared_ptr<AgentManager> manager, runtime::WatchReceiver<bool> stop) {
    input::InputControl control;
    control.stop = [stop] { return stop_seen(stop); };
    control.hold = [manager] { return manager->held(); };
    control.wait_out_hold = [manager, stop] { manager->wait_while_held([&stop] { return stop_seen(stop); }); };
    return control;
}

// Waits out `pause`; false when a stop came first (and ended the wait).
runtime::Task<bool> pause_unless_stopped(runtime::Duration pause, const runtime::WatchReceiver<bool>& stop) {
    auto sleep = [pause]() -> runtime::Task<bool> {
        co_await runtime::clock().sleep(pause);
        co_return true;
    };
    auto slept = co_await runtime::abort_on_change(std::move(sleep), stop);
    co_return slept && *slept;
}

// Writes into the record only while it is still the run's own session (initialize_agent starts
// another) and no stop has come: a stopped or replaced run leaves the record as the stop or
// the new session set it. False when nothing was written.
template <class F>
bool update_own(AgentManager& manager, const RunScope& run, F f) {
    return manager.update([&run, &f](AgentState& state) {
        if (state.session_id != run.session_id || stop_seen(run.stop)) return false;
        f(state);
        return true;
    });
}

bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A path, drive-relative name, share or URL: anything that says where to look for the program.
bool names_a_place(std::string_view name) {
    return name.find_first_of("\\/:") != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// The model names what to start: only a bare name that the allow-list holds, found by the
// system's own search (never in a folder the model chose), and never with arguments of its own.
system::process::LaunchResult launch_checked(const std::string& app_name, const std::string& executable,
                                             const std::optional<std::string>& arguments) {
    if (arguments && !arguments->empty()) {
        return err(AgentError::system("Refused: launch arguments from the model are not allowed"));
    }
    // The launch calls would read a name only up to a NUL; other controls have no place in one.
    if (holds_control_character(app_name) || holds_control_character(executable)) {
        return err(AgentError::system("Refused: a launch name from the model holds a control character"));
    }
    if (names_a_place(executable)) {
        return err(AgentError::system(fmt::format(
            "Refused: '{}' is a path; only a bare program name on the launch allow-list is accepted", executable)));
    }
    const std::optional<std::string> entry = system::process::launch_allow_list_entry(executable);
    if (!entry) {
        return err(AgentError::system(fmt::format("Refused: '{}' is not on the launch allow-list", executable)));
    }
    // The list's own spelling: the model's could name another program to the system.
    return system::process::launch_application(app_name, *entry, std::nullopt);
}

runtime::Task<system::process::LaunchResult> launch(std::string app_name, std::string executable,
                                                    std::optional<std::string> arguments) {
    auto job = [app_name, executable, arguments] { return launch_checked(app_name, executable, arguments); };
    co_return co_await runtime::run_blocking_result(std::move(job), &AgentError::system);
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
    co_return co_await runtime::run_blocking_result(std::move(job), &AgentError::system);
}

runtime::Task<bool> bring_forward(platform::Hwnd window) {
    auto job = [window] { return system::window::bring_to_foreground(window); };
    auto brought = co_await runtime::run_blocking(std::move(job));
    co_return brought && *brought;
}

// Waits for a window of a just-launched application; a blank title is refused. Nothing when a
// stop came first.
runtime::Task<runtime::AbortableOutcome<system::window::SystemResult<platform::Hwnd>>> wait_for(
    std::string title_part, runtime::WatchReceiver<bool> stop) {
    if (blank(title_part)) {
        co_return std::optional<system::window::SystemResult<platform::Hwnd>>(
            err(AgentError::system("Refused: a blank window title matches any window")));
    }
    auto wait = [title_part] { return system::window::wait_for_window(title_part, kWindowWaitMs); };
    co_return co_await runtime::abort_on_change(std::move(wait), std::move(stop));
}

// The screenshot of the step as Base64 PNG, captured and encoded on one blocking thread into
// the buffers the run keeps from step to step.
Text capture_screen_png(capture::screenshot::ScreenCapturer& capturer) {
    auto png = capturer.capture_png_base64();
    if (!png) return err(png.error().display());
    return std::move(*png);
}

// What a past action acted on, as the step prompt shows it: "-" for the kinds that act on nothing.
// The model's texts in it stand quoted, as element names do in a target's text.
std::string recent_target(const AgentAction& action) {
    const auto element = [](const kelo::agent::ElementTarget& target) { return kelo::agent::debug_text(target); };
    const auto quoted = [](const std::string& text) { return support::debug_quote(text); };
    const support::Cases cases{
        [&](const action::Click& a) { return element(a.target); },
        [&](const action::DoubleClick& a) { return element(a.target); },
        [&](const action::RightClick& a) { return element(a.target); },
        [&](const action::Type& a) { return element(a.target); },
        [&](const action::Scroll& a) { return element(a.target); },
        [&](const action::KeyCombo& a) { return quoted(a.keys); },
        [](const action::Wait& a) { return fmt::format("{}ms", a.milliseconds); },
        [&](const action::LaunchApp& a) { return quoted(a.app_name); },
        [&](const action::FocusWindow& a) { return quoted(a.window_title_contains); },
        [](const action::Done&) { return std::string("-"); },
        [](const action::Error&) { return std::string("-"); },
        [](const action::AskUser&) { return std::string("-"); },
    };
    return std::visit(cases, action);
}

vision::RecentAction recent_action(const ActionRecord& record) {
    vision::RecentAction out;
    out.reasoning = record.reasoning;
    out.success = record.success;
    const std::string debug = kelo::agent::debug_text(record.action);
    out.action = debug.substr(0, debug.find(' '));
    out.target = recent_target(record.action);
    // A failure's text often repeats what the model asked for.
    if (!record.success) out.action += " (" + support::debug_quote(record.text) + ")";
    return out;
}

std::vector<vision::RecentAction> recent_actions(const AgentManager& manager) {
    return manager.inspect([](const AgentState& state) {
        std::vector<vision::RecentAction> out;
        const std::size_t first =
            state.history.size() > kRecentActionsInPrompt ? state.history.size() - kRecentActionsInPrompt : 0;
        for (std::size_t i = first; i < state.history.size(); ++i) out.push_back(recent_action(state.history[i]));
        return out;
    });
}

void record_action(AgentManager& manager, const RunScope& run, ActionRecord record) {
    (void)update_own(manager, run, [&record](AgentState& state) { state.history.push_back(std::move(record)); });
}

LoopEnding ended(Text outcome) { return LoopEnding{std::move(outcome), false}; }
LoopEnding stopped() { return LoopEnding{err(std::string(kTaskStopped)), true}; }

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
        target.window_title_hint && !blank(*target.window_title_hint) ? *target.window_title_hint : target.name;
    return TargetApp{target.name, executable_for(target.name, target.executable), std::move(search_title)};
}

using Located = support::Result<platform::Hwnd, std::string>;

// Starts the application and waits for its window: the window, or the set-up's failure text
// (`no_window` when the window does not appear); nothing when a stop came first.
runtime::Task<std::optional<Located>> launch_and_wait(framework::App app, AgentManager& manager, const TargetApp& target,
                                                      const RunScope& run, std::string no_window) {
    if (!co_await manager.carry_on_unless_held(run)) co_return std::nullopt;
    emit_agent_thought(app, thought::LaunchingApp{target.name});
    auto launched = co_await launch(target.name, target.executable, std::nullopt);
    if (!launched) {
        co_return Located(err(fmt::format("App '{}' not installed or could not be launched: {}", target.name,
                                          launched.error().display())));
    }
    auto found = co_await wait_for(target.search_title, run.stop);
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
        auto focused = co_await focus(target.search_title, false);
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

// --- the step loop -----------------------------------------------------------------------------

// What every step of one run works with.
struct StepLoop {
    framework::App app;
    AgentManager& manager;
    std::shared_ptr<AgentManager> shared_manager;  // for the executor's job, which holds a copy
    const VisionClient& client;
    const std::string& task;
    const RunScope& run;
    std::int64_t window;
    // One screen picture and its encoding buffers for all the steps: fresh full-screen pictures
    // at every step cost more than capturing and encoding them.
    std::shared_ptr<capture::screenshot::ScreenCapturer> capturer;
};

// How one step ended the loop; nothing when the loop goes on with the next step.
using StepEnd = std::optional<LoopEnding>;

// What a step sees: the screenshot (Base64 PNG) and the target window's element tree as text.
struct Screen {
    std::string screenshot;
    std::string tree;
};

// The target window's tree as the step shows it. A window that has closed is no failure of the
// step: the task may have been to close it. A read that fails while the window is there is.
Text step_tree_text(std::int64_t window) {
    auto text = read_uia_tree_text_blocking(window);
    if (!text && !system::window::exists(window)) return std::string(kTargetWindowClosed);
    return text;
}

runtime::Task<support::Result<Screen, std::string>> look(const StepLoop& loop) {
    // A job that threw ends the run with the runtime's description of the failure alone.
    const auto as_described = [](std::string what) { return what; };
    auto shot_job = [capturer = loop.capturer] { return capture_screen_png(*capturer); };
    KELO_CO_TRY(screenshot, co_await runtime::run_blocking_result(std::move(shot_job), as_described));
    auto tree_job = [window = loop.window] { return step_tree_text(window); };
    KELO_CO_TRY(tree, co_await runtime::run_blocking_result(std::move(tree_job), as_described));
    Screen screen{std::move(screenshot), std::move(tree)};
    co_return screen;
}

runtime::Task<StepEnd> on_launch_app(const StepLoop& loop, const action::LaunchApp& launch_app,
                                     const std::string& reasoning) {
    emit_agent_thought(loop.app, thought::LaunchingApp{launch_app.app_name});
    auto launched = co_await launch(launch_app.app_name, executable_for(launch_app.app_name, launch_app.executable),
                                    launch_app.arguments);
    if (!launched) co_return ended(err(launched.error().display()));
    const std::string done = fmt::format("Launched {}", launch_app.app_name);
    emit_agent_thought(loop.app, thought::ActionComplete{done, true});
    ActionRecord record{launch_app, done, true, reasoning};
    record_action(loop.manager, loop.run, std::move(record));
    if (!co_await pause_unless_stopped(kPauseAfterLaunch, loop.run.stop)) co_return stopped();
    co_return std::nullopt;
}

runtime::Task<StepEnd> on_focus_window(const StepLoop& loop, const action::FocusWindow& focus_window,
                                       const std::string& reasoning) {
    const std::string title = focus_window.window_title_contains;
    auto focused = co_await focus(title, true);
    if (!focused) co_return ended(err(focused.error().display()));
    emit_agent_thought(loop.app, thought::WindowFocused{title});
    const std::string done = fmt::format("Focused window: {}", title);
    emit_agent_thought(loop.app, thought::ActionComplete{done, true});
    ActionRecord record{focus_window, done, true, reasoning};
    record_action(loop.manager, loop.run, std::move(record));
    if (!co_await pause_unless_stopped(kPauseAfterFocus, loop.run.stop)) co_return stopped();
    co_return std::nullopt;
}

runtime::Task<StepEnd> on_done(framework::App app, const action::Done& finished) {
    emit_agent_thought(app, thought::ActionComplete{"Task completed", true});
    co_return ended(finished.result);
}

runtime::Task<StepEnd> on_error(framework::App app, const action::Error& failed) {
    emit_agent_thought(app, thought::Error{failed.message});
    co_return ended(err(failed.message));
}

runtime::Task<StepEnd> on_ask_user(framework::App app, const action::AskUser& ask) {
    emit_agent_thought(app, thought::NeedInput{ask.question});
    co_return ended(err(fmt::format("Need user input: {}", ask.question)));
}

// An element or keyboard action: a described target is placed on this step's screenshot, then
// the executor carries the action out. Its error is what the action came to, and the run goes
// on; a job that failed to run ends the run.
runtime::Task<StepEnd> on_window_action(const StepLoop& loop, AgentAction& chosen, const std::string& reasoning,
                                        const std::string& screenshot) {
    const runtime::WatchReceiver<bool>& stop = loop.run.stop;
    if (auto* target = kelo::agent::target_of(chosen)) {
        auto locate = [target = *target, client = loop.client, screenshot] {
            return resolve_visual_target(target, client, screenshot);
        };
        auto located = co_await runtime::abort_on_change(std::move(locate), stop);
        if (!located) co_return ended(err(std::move(located).error()));
        if (!*located) co_return stopped();
        if (!**located) co_return ended(err((*located)->error()));
        *target = std::move(***located);
        // The locator is a model call too: a pause during it holds the step as well.
        if (!co_await loop.manager.carry_on_unless_held(loop.run)) co_return stopped();
    }
    // Not aborted on a stop: the executor asks the stop (and the pause) itself between batches
    // of characters and keys, releases what it holds, and returns.
    auto execute_job = [chosen, window = loop.window, control = input_control(loop.shared_manager, stop)] {
        return execute_action_blocking(chosen, window, control);
    };
    auto executed = co_await runtime::run_blocking(std::move(execute_job));
    if (stop_seen(stop)) co_return stopped();
    if (!executed) co_return ended(err(std::move(executed).error()));
    const bool success = static_cast<bool>(*executed);
    std::string text = success ? std::move(**executed) : std::move(*executed).error();
    emit_agent_thought(loop.app, thought::ActionComplete{text, success});
    // Named first: g++ 12 destroys an aggregate temporary twice in a statement with co_await.
    ActionRecord record{std::move(chosen), std::move(text), success, reasoning};
    record_action(loop.manager, loop.run, std::move(record));
    if (!co_await pause_unless_stopped(kPauseAfterAction, stop)) co_return stopped();
    co_return std::nullopt;
}

// Carries out the model's choice. One case per kind and no fallback: a kind added to AgentAction
// without a case here is a build error, never an action that silently succeeds.
runtime::Task<StepEnd> act(const StepLoop& loop, AgentAction chosen, std::string reasoning, std::string screenshot) {
    const auto on_window = [&] { return on_window_action(loop, chosen, reasoning, screenshot); };
    const support::Cases cases{
        [&](const action::Click&) { return on_window(); },
        [&](const action::DoubleClick&) { return on_window(); },
        [&](const action::RightClick&) { return on_window(); },
        [&](const action::Type&) { return on_window(); },
        [&](const action::KeyCombo&) { return on_window(); },
        [&](const action::Scroll&) { return on_window(); },
        [&](const action::Wait&) { return on_window(); },
        [&](const action::LaunchApp& a) { return on_launch_app(loop, a, reasoning); },
        [&](const action::FocusWindow& a) { return on_focus_window(loop, a, reasoning); },
        [&](const action::Done& a) { return on_done(loop.app, a); },
        [&](const action::Error& a) { return on_error(loop.app, a); },
        [&](const action::AskUser& a) { return on_ask_user(loop.app, a); },
    };
    auto step = std::visit(cases, std::as_const(chosen));
    co_return co_await std::move(step);
}

// One step: the screen, the model's decision on it, and the chosen action.
runtime::Task<StepEnd> run_step(const StepLoop& loop, std::uint32_t step) {
    emit_agent_thought(loop.app, thought::Thinking{fmt::format("Step {}: Analyzing screen...", step)});
    auto screen = co_await look(loop);
    if (!screen) co_return ended(err(std::move(screen).error()));

    emit_agent_thought(loop.app, thought::Thinking{"Deciding next action..."});
    std::vector<vision::RecentAction> recent = recent_actions(loop.manager);
    auto decide = [client = loop.client, screenshot = screen->screenshot, tree_text = std::move(screen->tree),
                   task = loop.task, recent = std::move(recent)] {
        return client.analyze_screen(screenshot, tree_text, task, std::nullopt, recent);
    };
    auto reply = co_await runtime::abort_on_change(std::move(decide), loop.run.stop);
    if (!reply) co_return ended(err(std::move(reply).error()));
    if (!*reply) co_return stopped();
    if (!**reply) co_return ended(err((*reply)->error().display()));
    vision::VLMResponse decision = std::move(***reply);
    // A pause that came while the model was deciding holds the step before anything is done.
    if (!co_await loop.manager.carry_on_unless_held(loop.run)) co_return stopped();

    emit_agent_thought(loop.app, thought::Executing{kelo::agent::debug_text(decision.action), decision.reasoning});
    co_return co_await act(loop, std::move(decision.action), std::move(decision.reasoning),
                           std::move(screen->screenshot));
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

runtime::Task<LoopEnding> run_agent_loop(framework::App app, std::shared_ptr<AgentManager> manager,
                                         VisionClient client, std::string task, std::vector<std::string> initial_steps,
                                         RunScope run, std::int64_t target_window) {
    // The planned steps are not shown to the model: each step decides from the screen, the task
    // and what the run has done so far.
    (void)initial_steps;
    const StepLoop loop{app, *manager, manager, client, task, run, target_window,
                        std::make_shared<capture::screenshot::ScreenCapturer>()};
    for (std::uint32_t step = 0;;) {
        if (!co_await manager->carry_on_unless_held(run)) {
            emit_agent_thought(app, thought::Thinking{std::string(kTaskStopped)});
            co_return stopped();
        }
        if (++step > kMaxSteps) co_return ended(err(std::string(kMaxIterationsExceeded)));
        StepEnd ending = co_await run_step(loop, step);
        if (ending) co_return std::move(*ending);
    }
}

}  // namespace kelo::commands::agent
