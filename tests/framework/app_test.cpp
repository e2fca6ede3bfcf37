/*
 * Checks the application framework through its public handles: each test builds an App from a
 * Context that lists window labels, then acts on it through App and Window and checks the results
 * and state that come back. Tests that need a running event loop give the app to a LoopThread and
 * call sync() before judging what the loop has done. A TempSocket is the first local in each test,
 * so C++ destroys it last, after the app and the loop thread that were built on top of it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "framework/app.hpp"
#include "framework/builder.hpp"

namespace kelo::framework {
namespace {

using testing::context_with;
using testing::LoopThread;
using testing::TempSocket;

// For contexts that are expected to build; tests of failing builds call Builder::build themselves
// to keep the error. ASSERT_TRUE can't be used in a function that returns a value, so a failure is
// recorded, with its message, through EXPECT_TRUE.
App build(Context context, Builder builder = Builder()) {
    auto app = builder.build(std::move(context));
    EXPECT_TRUE(app) << (app ? "" : app.error().message);
    return std::move(*app);
}

TEST(Windows, LabelsAreUniqueWhileOpen) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});

    auto again = app.create_window(testing::window("main"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window with label `main` already exists");

    ASSERT_TRUE(app.create_window(testing::window("progress-overlay")));
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "progress-overlay"}));

    // Once closed, the label is free again.
    ASSERT_TRUE(app.get_window("progress-overlay")->close());
    // No loop is running in this test, so close() has to take the window out of the lookup by
    // itself, before it returns.
    EXPECT_FALSE(app.get_window("progress-overlay"));
    EXPECT_TRUE(app.create_window(testing::window("progress-overlay")));
}

// A duplicate inside the context gives the same message as a duplicate passed to create_window,
// but it arrives as a BuildError of kind Window and there is no app at all.
TEST(Windows, ContextWithATakenLabelFailsTheBuild) {
    TempSocket socket;
    auto app = Builder().build(context_with({"main", "main"}));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind, BuildErrorKind::Window);
    EXPECT_EQ(app.error().message, "a window with label `main` already exists");
}

TEST(Windows, OperationsChangeTheWindowsState) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    auto main = *app.get_window("main");
    EXPECT_TRUE(main.state()->visible);
    EXPECT_TRUE(main.state()->focused);

    struct Step {
        const char* name;
        support::Result<void, std::string> (Window::*op)() const;
        bool visible, minimized, maximized, focused;
    };
    // The rows build on each other: each gives the full state after its operation has been applied
    // to what the row before left. Order therefore matters. Minimizing drops focus but leaves
    // visible true, and neither unminimize nor show gives focus back, so after hide and show the
    // window is visible with focused still false.
    const Step steps[] = {
        {"minimize", &Window::minimize, true, true, false, false},
        {"unminimize", &Window::unminimize, true, false, false, false},
        {"set_focus", &Window::set_focus, true, false, false, true},
        {"hide", &Window::hide, false, false, false, false},
        {"show", &Window::show, true, false, false, false},
        {"maximize", &Window::maximize, true, false, true, false},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE((main.*step.op)()) << step.name;
        // One copy of the state serves all four checks, and the step name in each message tells
        // which row failed.
        auto state = *main.state();
        EXPECT_EQ(state.visible, step.visible) << step.name;
        EXPECT_EQ(state.minimized, step.minimized) << step.name;
        EXPECT_EQ(state.maximized, step.maximized) << step.name;
        EXPECT_EQ(state.focused, step.focused) << step.name;
    }
}

TEST(Windows, FocusMovesBetweenWindowsAndAnUnfocusedOverlayTakesNone) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    auto overlay_config = testing::window("progress-overlay");
    // This is what keeps the focus on main when the overlay is created; the later set_focus()
    // shows that the same window can still take it on request.
    overlay_config.focused = false;
    overlay_config.width = 360;
    overlay_config.height = 96;
    // With a width of 360 the right edge lies at 1544 + 360 = 1904, which is 16 short of the
    // default monitor width of 1920 and matches the 16 used for y.
    overlay_config.x = 1544;
    overlay_config.y = 16;
    auto overlay = app.create_window(overlay_config);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(app.get_window("main")->state()->focused);
    EXPECT_FALSE(overlay->state()->focused);
    EXPECT_EQ(overlay->state()->config.x, 1544);
    EXPECT_EQ(overlay->state()->config.width, 360);

    ASSERT_TRUE(overlay->set_focus());
    EXPECT_FALSE(app.get_window("main")->state()->focused);
    EXPECT_TRUE(overlay->state()->focused);
}

// A Window handle may outlive its window. Operations on it then return an error, a second close()
// included, and state() comes back empty.
TEST(Windows, EveryOperationOnAClosedWindowFails) {
    TempSocket socket;
    auto app = build(context_with({"main", "other"}));
    auto main = *app.get_window("main");
    ASSERT_TRUE(main.close());
    for (auto op : {&Window::show, &Window::hide, &Window::minimize, &Window::unminimize, &Window::maximize,
                    &Window::set_focus, &Window::close}) {
        auto result = (main.*op)();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "window not found");
    }
    EXPECT_FALSE(main.state());
}

TEST(EventLoop, EndsWhenTheLastOpenWindowCloses) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    LoopThread loop(app);
    // Waiting here makes sure the close below reaches a loop that is already running, rather than
    // one that has yet to start.
    ASSERT_TRUE(loop.sync());
    ASSERT_TRUE(app.get_window("main")->close());  // from another thread than the loop's
    EXPECT_TRUE(loop.ends());
}

TEST(EventLoop, AnOpenOverlayKeepsItRunningAfterMainCloses) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    LoopThread loop(app);
    ASSERT_TRUE(app.create_window(testing::window("progress-overlay")));
    ASSERT_TRUE(app.get_window("main")->close());
    // Lets the loop get past the close of main first; without this, ended() could be false merely
    // because the loop had not handled the close yet.
    ASSERT_TRUE(loop.sync());
    EXPECT_FALSE(loop.ended());

    ASSERT_TRUE(app.get_window("progress-overlay")->close());
    EXPECT_TRUE(loop.ends());
}

// Having no windows from the start is not the same as losing the last one: an empty context keeps
// the loop alive until exit().
TEST(EventLoop, WithoutWindowsItRunsUntilAskedToExit) {
    TempSocket socket;
    auto app = build(context_with({}));
    LoopThread loop(app);
    ASSERT_TRUE(loop.sync());
    EXPECT_FALSE(loop.ended());
    app.exit();
    EXPECT_TRUE(loop.ends());
}

// Here the window count falls to zero inside build(), before the loop exists. The run must still
// notice that and end, unlike a run whose context never had a window.
TEST(EventLoop, ClosingEveryWindowDuringSetupEndsTheRunAtOnce) {
    TempSocket socket;
    auto app = build(context_with({"main"}), std::move(Builder().setup([](App& a) -> support::Result<void, std::string> {
        return a.get_window("main")->close();
    })));
    LoopThread loop(app);
    EXPECT_TRUE(loop.ends());
}

TEST(EventLoop, TermSignalClosesEveryWindow) {
    TempSocket socket;
    auto app = build(context_with({"main", "progress-overlay"}));
    LoopThread loop(app);
    // Sent before the handler is installed, SIGTERM would take its default action and end the
    // whole test process.
    ASSERT_TRUE(loop.sync());  // the loop, and so its signal handler, is up
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(loop.ends());
    EXPECT_TRUE(app.window_labels().empty());
}

TEST(Builder, RecordsServicesInOrderAndRunsSetupOnceBeforeAnyEvent) {
    TempSocket socket;
    std::vector<std::string> seen;
    Context context = context_with({"main"});
    context.updater.endpoint = "https://updates.example/latest.json";
    auto app = build(std::move(context), std::move(Builder()
                                                       .single_instance([](App, std::vector<std::string>, std::string) {})
                                                       .fs()
                                                       .opener()
                                                       .process()
                                                       .updater()
                                                       .setup([&seen](App& a) -> support::Result<void, std::string> {
                                                           seen.push_back("setup");
                                                           // The context's windows already exist when the setup
                                                           // hook runs.
                                                           EXPECT_TRUE(a.get_window("main"));
                                                           // Only queues the task: after build() the list holds
                                                           // just "setup", and "posted" joins it once the loop
                                                           // runs.
                                                           a.run_on_main([&seen] { seen.push_back("posted"); });
                                                           return {};
                                                       })));
    EXPECT_EQ(app.services(), (std::vector<std::string>{"single-instance", "fs", "opener", "process", "updater"}));
    EXPECT_EQ(app.updater().endpoint, "https://updates.example/latest.json");
    EXPECT_EQ(app.updater().install_mode, "passive");
    EXPECT_EQ(seen, std::vector<std::string>{"setup"});
    LoopThread loop(app);
    // Once sync() returns, the task posted during setup has run, so the list can be read from this
    // thread.
    ASSERT_TRUE(loop.sync());
    EXPECT_EQ(seen, (std::vector<std::string>{"setup", "posted"}));
}

// The hook's error text becomes the build error's message unchanged. The failed result is still in
// scope during the second build, so releasing the socket can't depend on its destruction.
TEST(Builder, AFailingSetupHookFailsTheBuild) {
    TempSocket socket;
    auto app = Builder()
                   .setup([](App&) -> support::Result<void, std::string> { return support::err(std::string("no workflows")); })
                   .build(context_with({"main"}));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind, BuildErrorKind::Setup);
    EXPECT_EQ(app.error().message, "no workflows");
    // Nothing of the failed build stays behind: the next start gets the socket.
    EXPECT_TRUE(Builder().build(context_with({"main"})));
}

struct Counter {
    int value = 0;
};
struct Other {};

// Objects are keyed by their type. On a built app a second object of a type is refused with false
// and the first one stays, while the same duplicate given to a Builder fails the build. A type
// that was never managed yields a null pointer.
TEST(ManagedState, OneObjectPerType) {
    TempSocket socket;
    auto counter = std::make_shared<Counter>();
    auto app = build(context_with({"main"}), std::move(Builder().manage(counter)));
    EXPECT_EQ(app.state<Counter>(), counter);
    EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
    EXPECT_EQ(app.state<Counter>(), counter);
    EXPECT_EQ(app.state<Other>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<Other>()));
    EXPECT_NE(app.state<Other>(), nullptr);

    auto twice = Builder().manage(counter).manage(std::make_shared<Counter>()).build(context_with({"main"}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, BuildErrorKind::State);
}

TEST(AppInfo, PrimaryMonitorDefaultsToFullHdAndCanBeSet) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    auto monitor = app.primary_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->width, 1920u);
    EXPECT_EQ(monitor->height, 1080u);
    EXPECT_EQ(monitor->scale_factor, 1.0);
    app.set_primary_monitor(Monitor{3840, 2160, 2.0});
    EXPECT_EQ(app.primary_monitor()->width, 3840u);
    // Clearing the monitor leaves none; it does not bring the 1920 by 1080 default back.
    app.set_primary_monitor(std::nullopt);
    EXPECT_FALSE(app.primary_monitor());
}

TEST(AppInfo, AppDataFolderFollowsTheEnvironment) {
    TempSocket socket;
    auto app = build(context_with({"main"}));
    auto base = socket.folder();
    // An empty optional leaves the variable unset, which is distinct from the empty string in the
    // last row, though both must give the same folder.
    struct Case {
        const char* name;
        std::optional<std::string> appdata, xdg, home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"APPDATA first", (base / "roaming").string(), (base / "xdg").string(), base.string(), base / "roaming" / "com.example.kelo-test"},
        {"then XDG_DATA_HOME", std::nullopt, (base / "xdg").string(), base.string(), base / "xdg" / "com.example.kelo-test"},
        {"then HOME", std::nullopt, std::nullopt, base.string(), base / ".local" / "share" / "com.example.kelo-test"},
        {"empty counts as unset", std::string(), std::string(), base.string(), base / ".local" / "share" / "com.example.kelo-test"},
    };
    for (const auto& c : cases) {
        // Set anew for each row after the app was built, so app_data_dir() has to read the
        // environment when called, not keep a value from the build. The three objects go out of
        // scope at the end of each pass.
        testing::ScopedEnv appdata("APPDATA", c.appdata), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(app.app_data_dir(), c.expected) << c.name;
        // The test makes none of these folders, so the call itself must create them, missing
        // parents such as .local/share included. The last row expects the same folder as the one
        // before it, so there the call also has to cope with a folder that exists.
        EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace kelo::framework
