// A task run whose target window closes (a dialog's OK or Cancel): the next step shows the model
// that the window has closed instead of failing on its tree, the model's answer to it ends the
// run, and a model that goes on asking for actions is not asked again. The model is the loopback
// model service.
#include <gtest/gtest.h>

#include <string>

#include "commands/agent/agent_fixture.hpp"
#include "fakes/model_service.hpp"
#include "sim/exact/perio.hpp"
#include "support/text.hpp"

namespace kelo::commands::agent::testing {
namespace {

using kelo::agent::testing::ScriptedProvider;
namespace vision = kelo::agent::vision;
using TaskRun = AgentFixture;
using Models = fakes::FakeModelService;

// Exact with its perio chart dialog open, on a screen with room for the whole dialog.
struct ExactWithDialog {
    explicit ExactWithDialog(const std::filesystem::path& folder)
        : exact(sim::exact::ExactApp::open(
              wide.shared(), {.start = sim::exact::Screen::dialog, .chart_file = folder / "charts.jsonl"})) {}
    sim::desktop::ScopedDesktop wide;
    std::shared_ptr<sim::exact::ExactApp> exact;
};

json click_on(const std::string& button) {
    return {{"type", "click"}, {"target", {{"type", "by_name"}, {"name", button}}}};
}

bool shows_the_window_closed(const fakes::ModelCall& call) {
    return call.prompt.starts_with("UI Accessibility Tree:\n```\n" + std::string(kTargetWindowClosed) + "\n```\n");
}

// The operator asks for the perio chart dialog's Cancel (or OK): the click closes the window the
// run drives, the next step is told so instead of failing on its tree, and the model's answer ends
// the run.
TEST_F(TaskRun, ATaskThatClosesItsWindowEndsWithTheModelsResult) {
    for (const std::string button : {"Cancel", "OK"}) {
        ExactWithDialog desktop(socket_.folder());
        Models models;
        models.use_provider("google");
        const json done = {{"type", "done"}, {"result", "Pressed " + button}};
        models.script_gemini({Models::gemini_text(analysis_reply("Exact", false, "Add Perio Chart"), 120, 30),
                              Models::gemini_text(step_reply(click_on(button)), 900, 40),
                              Models::gemini_text(step_reply(done, "The dialog is gone"), 950, 20)});
        auto run = start_run("Press " + button + " in the perio chart", ClientFactory(&vision::VisionClient::create));
        auto outcome = outcome_of(run);
        ASSERT_TRUE(outcome) << button << ": " << outcome.error();
        EXPECT_EQ(*outcome, "Pressed " + button);
        EXPECT_EQ(desktop.exact->dialog(), platform::kNoWindow);
        EXPECT_EQ(desktop.exact->saved_charts().size(), button == "OK" ? 1u : 0u);

        const auto calls = models.calls();
        ASSERT_EQ(calls.size(), 3u) << button;
        EXPECT_TRUE(shows_the_window_closed(calls[2])) << calls[2].prompt;
        EXPECT_EQ(calls[2].images.size(), 1u);
        EXPECT_EQ(status()["status"], "Completed(" + support::debug_quote("Pressed " + button) + ")");
        (void)events();
    }
}

// A tree that cannot be read while the window is still there ends the run, as before.
TEST_F(TaskRun, AFailingTreeReadOfALiveWindowEndsTheRun) {
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
    sim_->fail_element_from_handle(platform::hr::fail);
    auto outcome = run("task");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "UI Automation error: Failed to get element from handle: Unspecified error (0x80004005)");
    EXPECT_EQ(provider_->calls(), 1u);  // the analysis alone: no step reached the model
    EXPECT_EQ(status()["status"], "Failed(" + support::debug_quote(outcome.error()) + ")");
}


// The model never says done: after the click that closed the window it is asked once more (twice
// at most, were the window to close only after the next step read its tree), and what it then
// asks for other than done, error or ask_user ends the run with the window's closing rather than
// running on, refused, to the step limit.
TEST_F(TaskRun, AfterTheWindowClosedTheModelHasOneStepToFinish) {
    struct Case {
        const char* name;
        json answer;  // what the model answers from the step after the click on
        std::string ending;
    };
    const Case cases[] = {
        {"clicks again", click_on("Cancel"), std::string(kTargetWindowClosedEnding)},
        {"waits", {{"type", "wait"}, {"milliseconds", 10}}, std::string(kTargetWindowClosedEnding)},
        {"launches the app again", {{"type", "launch_app"}, {"app_name", "Exact"}}, std::string(kTargetWindowClosedEnding)},
        {"gives up", {{"type", "error"}, {"message", "The dialog is gone"}, {"recoverable", true}}, "The dialog is gone"},
    };
    for (const Case& c : cases) {
        ExactWithDialog desktop(socket_.folder());
        Models models;
        models.use_provider("google");
        // The last reply repeats.
        models.script_gemini({Models::gemini_text(analysis_reply("Exact", false, "Add Perio Chart"), 120, 30),
                              Models::gemini_text(step_reply(click_on("Cancel")), 900, 40),
                              Models::gemini_text(step_reply(c.answer), 950, 20)});
        auto run = start_run("Save the perio chart", ClientFactory(&vision::VisionClient::create));
        auto outcome = outcome_of(run);
        ASSERT_FALSE(outcome) << c.name << ": " << *outcome;
        EXPECT_EQ(outcome.error(), c.ending) << c.name;
        EXPECT_EQ(desktop.exact->dialog(), platform::kNoWindow) << c.name;

        const auto calls = models.calls();
        ASSERT_GE(calls.size(), 3u) << c.name;
        EXPECT_LE(calls.size() - 2, 2u) << c.name << ": step calls after the click";
        EXPECT_TRUE(shows_the_window_closed(calls.back())) << c.name << ": " << calls.back().prompt;
        EXPECT_EQ(status()["status"], "Failed(" + support::debug_quote(c.ending) + ")") << c.name;
        // Nothing more is carried out once the window has gone: no "executing" after the last
        // step's decision, but for the error action's own ending.
        const auto thought = thoughts(events());
        ASSERT_FALSE(thought.empty()) << c.name;
        const bool own_ending = c.answer["type"] == "error";
        EXPECT_EQ(thought.back()["type"], own_ending ? "error" : "thinking") << c.name;
        if (!own_ending) {
            EXPECT_EQ(thought.back()["message"], "Deciding next action...") << c.name;
        }
    }
}

}  // namespace
}  // namespace kelo::commands::agent::testing
