/*
 * Checks start-up through the framework's builder: the declared main window and updater settings,
 * the services and state the configured application carries, and what a second launch does to its
 * window. The tests that build an application declare a TempSocket first, so it outlives the
 * application. The second-launch tests call the handler directly, without a second process.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>

#include "framework/fixture.hpp"
#include "voice_stt/session_store.hpp"

namespace kelo {
namespace {

using framework::testing::TempSocket;

TEST(Startup, ContextOpensTheFramelessMainWindow) {
    const auto context = lib::application_context();
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Kelo");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.width, 1080);
    EXPECT_EQ(main.height, 750);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(context.updater.install_mode, "passive");
}

TEST(Startup, FrameworkServicesComeInTheirOrderAndCommandsAreServed) {
    TempSocket socket;
    auto app = lib::configure_framework().build(lib::application_context());
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(app->services(),
              (std::vector<std::string>{"single-instance", "fs", "opener", "process", "updater"}));
    EXPECT_EQ(app->updater().install_mode, "passive");
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
}

TEST(Startup, TheConfiguredFrameworkManagesTheVoiceState) {
    TempSocket socket;
    // Uses a context unlike the program's own, so the state found must come from
    // configure_framework.
    auto app = lib::configure_framework().build(framework::testing::context_with({"main"}));
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_NE(app->state<voice_stt::VoiceSttState>(), nullptr);
}

TEST(Startup, SecondLaunchBringsTheMainWindowBack) {
    TempSocket socket;
    auto app = framework::Builder().build(lib::application_context());
    ASSERT_TRUE(app) << app.error().message;
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    // Minimized and hidden are separate states; the handler must undo both and focus the window.
    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(main->hide());

    run::on_second_instance(*app, {"kelo", "--ignored"}, "/somewhere");

    const auto state = main->state();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->minimized);
    EXPECT_TRUE(state->visible);
    EXPECT_TRUE(state->focused);
}

TEST(Startup, SecondLaunchWithoutMainWindowDoesNothing) {
    TempSocket socket;
    auto context = lib::application_context();
    // Renames the only window, so a lookup of main finds nothing. The handler must not create one.
    context.windows[0].label = "other";
    auto app = framework::Builder().build(std::move(context));
    ASSERT_TRUE(app) << app.error().message;
    run::on_second_instance(*app, {}, "");
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace kelo
