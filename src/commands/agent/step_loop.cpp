#include "commands/agent/step_loop.hpp"

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "capture/screenshot.hpp"
#include "commands/agent/app_windows.hpp"
#include "commands/agent/commands.hpp"
#include "commands/agent/executor.hpp"
#include "commands/agent/locator.hpp"
#include "commands/agent/thought.hpp"
#include "input/keyboard.hpp"
#include "runtime/abort_on_change.hpp"
#include "support/cases.hpp"
#include "support/text.hpp"
#include "system/window.hpp"

namespace kelo::commands::agent {

namespace action = kelo::agent::action;
namespace vision = kelo::agent::vision;
using kelo::agent::AgentAction;
using support::err;
using vision::VisionClient;

namespace {

using Text = support::Result<std::string, std::string>;

constexpr auto kPauseAfterLaunch = std::chrono::seconds(1);
constexpr auto kPauseAfterFocus = std::chrono::milliseconds(200);
constexpr auto kPauseAfterAction = std::chrono::milliseconds(300);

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

// The target window's element tree as a step shows it to the model.
struct StepTree {
    std::string text;
    bool window_closed = false;  // the text is kTargetWindowClosed
};

// What a step sees: the screenshot (Base64 PNG) and the target window's element tree.
struct Screen {
    std::string screenshot;
    StepTree tree;
};

// The target window's tree as the step shows it. A window that has closed is no failure of the
// step: the task may have been to close it. A read that fails while the window is there is.
support::Result<StepTree, std::string> step_tree(std::int64_t window) {
    auto text = read_uia_tree_text_blocking(window);
    if (!text && !system::window::exists(window)) return StepTree{std::string(kTargetWindowClosed), true};
    if (!text) return err(std::move(text).error());
    return StepTree{std::move(*text), false};
}

runtime::Task<support::Result<Screen, std::string>> look(const StepLoop& loop) {
    // A job that threw ends the run with the runtime's description of the failure alone.
    const auto as_described = [](std::string what) { return what; };
    auto shot_job = [capturer = loop.capturer] { return capture_screen_png(*capturer); };
    KELO_CO_TRY(screenshot, co_await runtime::run_blocking_result(std::move(shot_job), as_described));
    auto tree_job = [window = loop.window] { return step_tree(window); };
    KELO_CO_TRY(tree, co_await runtime::run_blocking_result(std::move(tree_job), as_described));
    Screen screen{std::move(screenshot), std::move(tree)};
    co_return screen;
}

runtime::Task<StepEnd> on_launch_app(const StepLoop& loop, const action::LaunchApp& launch_app,
                                     const std::string& reasoning) {
    emit_agent_thought(loop.app, thought::LaunchingApp{launch_app.app_name});
    auto launched = co_await launch_allowed(
        launch_app.app_name, executable_for(launch_app.app_name, launch_app.executable), launch_app.arguments);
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
    auto focused = co_await focus_titled(title, true);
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

// The model's answers that end the run whatever the screen shows: done, error and ask_user.
bool ends_the_task(const AgentAction& chosen) {
    return std::holds_alternative<action::Done>(chosen) || std::holds_alternative<action::Error>(chosen) ||
           std::holds_alternative<action::AskUser>(chosen);
}

// One step: the screen, the model's decision on it, and the chosen action.
runtime::Task<StepEnd> run_step(const StepLoop& loop, std::uint32_t step) {
    emit_agent_thought(loop.app, thought::Thinking{fmt::format("Step {}: Analyzing screen...", step)});
    auto screen = co_await look(loop);
    if (!screen) co_return ended(err(std::move(screen).error()));

    emit_agent_thought(loop.app, thought::Thinking{"Deciding next action..."});
    std::vector<vision::RecentAction> recent = recent_actions(loop.manager);
    auto decide = [client = loop.client, screenshot = screen->screenshot, tree_text = std::move(screen->tree.text),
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
    // With the target window gone this step was the model's last: every action on the window
    // would be refused, and asking again would only spend the steps that are left.
    if (screen->tree.window_closed && !ends_the_task(decision.action)) {
        co_return ended(err(std::string(kTargetWindowClosedEnding)));
    }

    emit_agent_thought(loop.app, thought::Executing{kelo::agent::debug_text(decision.action), decision.reasoning});
    co_return co_await act(loop, std::move(decision.action), std::move(decision.reasoning),
                           std::move(screen->screenshot));
}

}  // namespace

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
