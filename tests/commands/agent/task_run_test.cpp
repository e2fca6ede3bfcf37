// The agent's task run on the simulated desktop with a scripted model: its set-up, the step
// loop and its endings, progress events and usage records, stops, pauses and the one-run rule.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/action.hpp"
#include "commands/agent/agent_fixture.hpp"
#include "agent/vision/prompts.hpp"
#include "capture/helpers.hpp"
#include "commands/agent/locator.hpp"
#include "commands/agent/thought.hpp"
#include "fakes/model_service.hpp"
#include "support/text.hpp"
#include "system/desktop_lock.hpp"

namespace kelo::commands::agent::testing {
namespace {

using kelo::agent::testing::ScriptedProvider;
namespace vision = kelo::agent::vision;

using TaskRun = AgentFixture;
using namespace std::string_literals;

// The target name "Text Editor" matches the edit control in the fixture's accessibility tree, so
// this action succeeds. Tests that script it compare the editor's value with the same text to tell
// whether the action ran.
const json kTypeHello = {{"type", "type"},
                         {"target", {{"type", "by_name"}, {"name", "Text Editor"}}},
                         {"text", "Hello from Kelo"},
                         {"clear_first", false}};
// An action that succeeds without ending the task. At 10 ms each, twenty of them add only about
// 200 ms to the step-limit test.
const json kWaitShort = {{"type", "wait"}, {"milliseconds", 10}};

// Reduces thoughts to one string each so that a whole run can be compared as a list. Only
// "thinking" keeps its message, since that is where step numbers and set-up stages show; the
// payloads of other kinds are compared field by field where a test needs them.
std::vector<std::string> kinds(const std::vector<json>& thoughts) {
    std::vector<std::string> out;
    for (const auto& t : thoughts) {
        std::string kind = t.value("type", "");
        if (kind == "thinking") kind += ": " + t.value("message", "");
        out.push_back(kind);
    }
    return out;
}

// The full successful path: one analysis call, then two steps, the second of which declares the
// task done. The sections below check the same run from four sides: thoughts, usage records, model
// requests and the final status.
TEST_F(TaskRun, TypesIntoTheEditorAndCompletes) {
    // The numbers after a reply feed the usage record. The first reply's 300 returns below as
    // inputTokens, and its cost of 0.002 as costMicroUsd 2000, that is 0.002 times 1,000,000.
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad"), 300, 40, 0.002),
                       ScriptedProvider::text(step_reply(kTypeHello, "The editor is open"), 2000, 60, 0.01),
                       ScriptedProvider::text(step_reply(kDone, "The line is there"), 2100, 30, 0.01)});
    auto outcome = run("Write a greeting in Notepad");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "Typed the line");
    EXPECT_EQ(edit_->value(), "Hello from Kelo");

    // Fetched once and kept, because the thoughts and the usage records are both picked from this
    // one list.
    const auto all = events();
    const auto thought = thoughts(all);
    // The positions matter, as the payload checks below index into this list: 2 to 4 are set-up, 7
    // and 8 the typing, 12 and 13 the ending. No launching_app appears because the editor is
    // already open. The final "done" step also passes through executing and action_complete before
    // task_complete.
    EXPECT_EQ(kinds(thought), (std::vector<std::string>{
                                  "thinking: Analyzing task: Write a greeting in Notepad",
                                  "thinking: Found 1 open windows, analyzing which app to use...",
                                  "app_identified",
                                  "planning",
                                  "window_focused",
                                  "thinking: Step 1: Analyzing screen...",
                                  "thinking: Deciding next action...",
                                  "executing",
                                  "action_complete",
                                  "thinking: Step 2: Analyzing screen...",
                                  "thinking: Deciding next action...",
                                  "executing",
                                  "action_complete",
                                  "task_complete",
                              }));
    // Payloads, with their key order as sent.
    EXPECT_EQ(to_json(AgentThought(thought::AppIdentified{"Notepad", false})).dump(),
              R"({"type":"app_identified","app_name":"Notepad","needs_launch":false})");
    // Comparing json objects ignores key order, so these checks cover content only. Order is
    // checked by the comparisons of dumped text from to_json.
    EXPECT_EQ(thought[2], json({{"type", "app_identified"}, {"app_name", "Notepad"}, {"needs_launch", false}}));
    EXPECT_EQ(thought[3], json({{"type", "planning"}, {"summary", "Write a line in the editor"}}));
    EXPECT_EQ(thought[4], json({{"type", "window_focused"}, {"title", "Notepad"}}));
    // The action is sent as a debug-style rendering of the parsed action, not as the model's JSON.
    // The reasoning is the second argument given to step_reply.
    EXPECT_EQ(thought[7], json({{"type", "executing"},
                                {"action", "Type { target: ByName { name: \"Text Editor\" }, text: \"Hello from Kelo\", "
                                           "clear_first: false }"},
                                {"reasoning", "The editor is open"}}));
    EXPECT_EQ(to_json(AgentThought(thought::Executing{"a", "r"})).dump(),
              R"({"type":"executing","action":"a","reasoning":"r"})");
    // Once executed, the action field holds the executor's own result message, no longer the debug
    // rendering sent with "executing".
    EXPECT_EQ(thought[8], json({{"type", "action_complete"}, {"action", "Typed: Hello from Kelo"}, {"success", true}}));
    // The finishing action reports a fixed "Task completed" here; the model's own result text
    // travels in the task_complete thought that follows.
    EXPECT_EQ(thought[12], json({{"type", "action_complete"}, {"action", "Task completed"}, {"success", true}}));
    EXPECT_EQ(thought[13], json({{"type", "task_complete"}, {"result", "Typed the line"}}));

    // One usage record per model call, in call order, with its phase.
    const auto cost = costs(all);
    // Must stop the test on a wrong count: the loop indexes phases, which has three entries, by
    // the position of each record.
    ASSERT_EQ(cost.size(), 3u);
    const std::vector<std::string> phases = {"analyze_task", "analyze_screen", "analyze_screen"};
    for (std::size_t i = 0; i < cost.size(); ++i) {
        EXPECT_EQ(cost[i]["service"], "agent_vision");
        EXPECT_EQ(cost[i]["provider"], "google");
        EXPECT_EQ(cost[i]["model"], "gemini-2.5-pro");
        EXPECT_EQ(cost[i]["metadata"], json({{"agent_phase", phases[i]}}));
        // The key has to be missing altogether; a null value under it would fail this check.
        EXPECT_FALSE(cost[i].contains("appointmentId"));
    }
    EXPECT_EQ(cost[0]["inputTokens"], 300);
    EXPECT_EQ(cost[0]["costMicroUsd"], 2000);

    // The requests: the fixed system texts, one screenshot of the whole screen per step.
    const auto requests = provider_->requests();
    // Fatal on mismatch, since requests 0 to 2 are indexed below. Request 0 is the analysis, 1 and
    // 2 are the steps.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].system, std::string(vision::TASK_ANALYSIS_PROMPT));
    EXPECT_EQ(requests[0].max_tokens, 1024u);
    // The analysis chooses the application from the task and the open window titles alone;
    // screenshots start with the first step.
    EXPECT_TRUE(requests[0].images.empty());
    // The second argument is the list of open window titles. Its single entry agrees with the
    // "Found 1 open windows" thought above.
    EXPECT_EQ(requests[0].prompt, vision::build_task_analysis_prompt("Write a greeting in Notepad",
                                                                     {std::string(kEditorTitle)}));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(requests[i].system, std::string(vision::AGENT_SYSTEM_PROMPT));
        EXPECT_EQ(requests[i].max_tokens, 1024u);
        ASSERT_EQ(requests[i].images.size(), 1u);
        // Decoding the image proves that it is a real PNG inside base64, and its size shows that
        // the screen was captured rather than just the Notepad window.
        auto png = capture::testing::decode_png(capture::testing::from_base64(requests[i].images[0]));
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, static_cast<std::uint32_t>(kScreenWidth));
        EXPECT_EQ(png->height, static_cast<std::uint32_t>(kScreenHeight));
        // Only the beginning is compared, because the prompts differ further on: the second one
        // also carries the history of the first step. The tree and the task line are the same in
        // both steps, so typing into the editor does not alter the tree text.
        EXPECT_TRUE(requests[i].prompt.starts_with(
            "UI Accessibility Tree:\n```\nwindow \"Untitled - Notepad\"\n  edit \"Text Editor\"\n\n```\n\n"
            "Current task: Write a greeting in Notepad\n\n"))
            << requests[i].prompt;
    }
    // The second step recalls the first: the typing, on the editor, and that it succeeded.
    EXPECT_NE(requests[2].prompt.find("1. Type on ByName { name: \"Text Editor\" } - \u2713 succeeded"),
              std::string::npos)
        << requests[2].prompt;

    // The status outlives the run. Its action_count is 1 although two actions were executed: the
    // typing counts, the closing "done" does not.
    const json info = status();
    EXPECT_EQ(info["status"], "Completed(\"Typed the line\")");
    EXPECT_EQ(info["target_window"], "Notepad");  // the application's name, as the analysis gave it
    EXPECT_EQ(info["current_task"], "Write a greeting in Notepad");
    EXPECT_EQ(info["action_count"], 1);
}

// Four ways a step can end the run with an error. Each must return its text as the outcome and
// repeat it inside the Failed status, but only the first two send a thought of their own.
TEST_F(TaskRun, ModelEndingsAndTheirStatus) {
    struct Case {
        std::string name;
        llm::GenerateResult step;
        std::string error;
        std::string last_thought;
    };
    // The last_thought strings have their keys in alphabetical order because the received events
    // are plain json objects, which sort keys when dumped. The error action ends the run even with
    // recoverable set to true. The last two cases end on "Deciding next action...", since a failed
    // call or an unreadable reply adds no thought after it.
    const std::vector<Case> cases = {
        {"error action", ScriptedProvider::text(step_reply({{"type", "error"}, {"message", "No editor"}, {"recoverable", true}})),
         "No editor", R"({"message":"No editor","type":"error"})"},
        {"ask user", ScriptedProvider::text(step_reply({{"type", "ask_user"}, {"question", "Which file?"}})),
         "Need user input: Which file?", R"({"question":"Which file?","type":"need_input"})"},
        {"provider failure", ScriptedProvider::failure("HTTP request failed: timeout"),
         "VLM API error: VLM request failed: HTTP request failed: timeout", R"({"message":"Deciding next action...","type":"thinking"})"},
        {"unreadable reply", ScriptedProvider::text("I would click Save."),
         "VLM API error: No JSON found in response", R"({"message":"Deciding next action...","type":"thinking"})"},
    };
    // All cases share one fixture and provider, so from the second case on, each run starts from
    // the Failed status the one before it left. That status must not block a new run.
    for (const auto& c : cases) {
        provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), c.step});
        auto outcome = run("task");
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.error) << c.name;
        const auto thought = thoughts(events());
        // Guards the back() call below, which is undefined on an empty vector.
        ASSERT_FALSE(thought.empty());
        EXPECT_EQ(thought.back().dump(), c.last_thought) << c.name;
        // The status wraps the error in debug quoting, so the expected text goes through
        // debug_quote rather than being joined with bare quotes.
        EXPECT_EQ(status()["status"], "Failed(" + support::debug_quote(c.error) + ")") << c.name;
    }
}

// The step limit is the only thing that can end this run, as every step reply asks for another
// wait.
TEST_F(TaskRun, AModelThatNeverFinishesEndsAfterTwentySteps) {
    // Two replies serve the whole run: the provider goes on giving the last one, so each step gets
    // the same wait.
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kWaitShort))});
    auto outcome = run("task");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Max iterations exceeded");
    // One analysis call plus twenty step calls.
    EXPECT_EQ(provider_->calls(), 21u);
    const auto thought = thoughts(events());
    std::size_t steps = 0;
    for (const auto& t : thought) {
        // Counts the thoughts from "Step 1: ..." to "Step 20: ...". The default value lets
        // thoughts without a message pass through as empty text.
        if (t.value("message", "").starts_with("Step ")) ++steps;
    }
    EXPECT_EQ(steps, 20u);
    EXPECT_EQ(thought.back()["type"], "action_complete");  // no event for the limit itself
    EXPECT_EQ(status()["status"], "Failed(\"Max iterations exceeded\")");
    // Waits count as actions, so the count equals the number of steps.
    EXPECT_EQ(status()["action_count"], 20);
}

// A target that cannot be found is a failed action, not a failed run: the model is told and gets
// another step. Refused launches, tested further down, end the run instead.
TEST_F(TaskRun, AnExecutorErrorIsReportedAndTheRunGoesOn) {
    const json click_missing = {{"type", "click"}, {"target", {{"type", "by_name"}, {"name", "Nowhere"}}}};
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(click_missing)),
                       ScriptedProvider::text(step_reply(kDone))});
    auto outcome = run("task");
    ASSERT_TRUE(outcome) << outcome.error();
    const auto thought = thoughts(events());
    // Without this flag the test would pass when no failed action_complete was sent, because the
    // loop's expectation would never be reached.
    bool reported = false;
    for (const auto& t : thought) {
        // The type has to be tested first. Other thoughts have no "success" key, and reading a
        // missing key from a const json object with [] is undefined.
        if (t["type"] == "action_complete" && t["success"] == false) {
            EXPECT_EQ(t["action"], "Element not found by name: 'Nowhere'. Check the UI tree for available elements.");
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
    // The target is looked up before any input is sent, so a missing element leaves no stray click
    // on the desktop.
    EXPECT_TRUE(sim_->input_journal().empty());
    // The failed attempt is recalled in the next step's prompt.
    EXPECT_NE(provider_->requests()[2].prompt.find("\u2717 failed"), std::string::npos);
}

// A failure before the first step. Only the analysis reply is scripted, as the step loop is never
// reached.
TEST_F(TaskRun, SetUpFailuresAreShownAndLeaveFailed) {
    // Nothing on the desktop answers to the name, and the name is not on the launch allow-list.
    provider_->script({ScriptedProvider::text(analysis_reply("Ledger Pro", false, std::nullopt))});
    auto outcome = run("task");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "App 'Ledger Pro' not installed or could not be launched: System error: Refused: 'Ledger Pro' is not on "
              "the launch allow-list");
    const auto thought = thoughts(events());
    // Keeps size() - 2 below from wrapping round to a huge index if fewer than two thoughts were
    // sent.
    ASSERT_GE(thought.size(), 2u);
    // The launch is attempted although the analysis said that none was needed, because no open
    // window matched. Unlike the limit or a failed model call, a set-up failure also sends an
    // error thought with the same text as the outcome.
    EXPECT_EQ(thought[thought.size() - 2]["type"], "launching_app");
    EXPECT_EQ(thought.back(), json({{"type", "error"}, {"message", outcome.error()}}));
    EXPECT_EQ(status()["status"], "Failed(" + support::debug_quote(outcome.error()) + ")");
    // The refusal comes before the system is asked to start anything; launching_app announces only
    // the attempt.
    EXPECT_TRUE(sim_->launches().empty());
}

// Covers both places where a launch name can come from, a launch_app action in a step and the
// executable in the analysis, and then shows that an allowed bare name still works.
TEST_F(TaskRun, LaunchesTheModelAsksForAreChecked) {
    // Both programs are installed under the same name, so a launch by path would have something to
    // find. The process ids, 500 and 666, tell them apart.
    sim_->install_program({.name = "notepad", .executable_path = "C:\\Windows\\notepad.exe", .process_id = 500});
    // A program of the same name in a folder of its own.
    sim_->install_program({.name = "notepad", .executable_path = "C:\\Temp\\notepad.exe", .process_id = 666});
    // The refused path is repeated in the message exactly as the model gave it, without
    // normalising "..", slashes or drive prefixes.
    const auto path_refused = [](const std::string& path) {
        return "System error: Refused: '" + path + "' is a path; only a bare program name on the launch allow-list is accepted";
    };
    // This message leaves the name out, unlike the path and allow-list refusals.
    const std::string control_refused = "System error: Refused: a launch name from the model holds a control character";
    struct Case {
        json action;
        std::string error;
    };
    // Sets an explicit executable. The cases written out without one show that app_name then
    // becomes the launch name and meets the same checks.
    const auto launch = [](const std::string& executable) {
        return json{{"type", "launch_app"}, {"app_name", "Notepad"}, {"executable", executable}};
    };
    // Arguments are refused even with an allowed name. A drive prefix, either kind of slash or
    // ".." makes a name a path, so "C:notepad.exe" and "..notepad.exe" count although they hold no
    // separator. The control character check comes first: "C:\\Temp\\evil.bat" followed by a NUL
    // is also a path, yet gets the control character message. The s suffix is needed to keep text
    // from the NUL onwards, where a plain literal would be cut short.
    const std::vector<Case> cases = {
        {{{"type", "launch_app"}, {"app_name", "Notepad"}, {"executable", "notepad.exe"}, {"arguments", "C:\\secrets.txt"}},
         "System error: Refused: launch arguments from the model are not allowed"},
        {launch("C:\\Temp\\notepad.exe"), path_refused("C:\\Temp\\notepad.exe")},
        {launch("C:\\Windows\\..\\Temp\\notepad.exe"), path_refused("C:\\Windows\\..\\Temp\\notepad.exe")},
        {launch("..\\..\\Temp\\notepad.exe"), path_refused("..\\..\\Temp\\notepad.exe")},
        {launch("C:notepad.exe"), path_refused("C:notepad.exe")},
        {launch("\\\\host\\share\\notepad.exe"), path_refused("\\\\host\\share\\notepad.exe")},
        {launch("https://host/notepad.exe"), path_refused("https://host/notepad.exe")},
        {launch("C:/Temp/notepad.exe"), path_refused("C:/Temp/notepad.exe")},
        {launch("..notepad.exe"), path_refused("..notepad.exe")},
        {launch("C:\\Temp\\evil.bat\0\\notepad.exe"s), control_refused},
        {launch("notepad.exe\0"s), control_refused},
        {launch("notepad.exe\n"), control_refused},
        {{{"type", "launch_app"}, {"app_name", "C:\\Temp\\notepad\0"s}}, control_refused},
        {{{"type", "launch_app"}, {"app_name", "C:\\Temp\\notepad.exe"}}, path_refused("C:\\Temp\\notepad.exe")},
        {launch("powershell.exe"), "System error: Refused: 'powershell.exe' is not on the launch allow-list"},
        {{{"type", "launch_app"}, {"app_name", "setup"}}, "System error: Refused: 'setup' is not on the launch allow-list"},
    };
    // Each refusal ends the run with its message as the outcome. The launch list is checked after
    // every case, so a launch that slipped through is reported with the action that caused it.
    for (const auto& c : cases) {
        provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(c.action))});
        auto outcome = run("task");
        ASSERT_FALSE(outcome) << c.action.dump();
        EXPECT_EQ(outcome.error(), c.error) << c.action.dump();
        EXPECT_TRUE(sim_->launches().empty()) << c.action.dump();
    }
    // The analysis' executable is held to the same rule.
    const std::string planned = json({{"target_application",
                                       {{"name", "Notepad"}, {"executable", "C:\\Temp\\notepad.exe"}, {"window_title_hint", "Notepad"},
                                        {"app_type", "text_editor"}}},
                                      {"task_summary", "s"},
                                      {"requires_app_launch", true},
                                      {"initial_steps", json::array()},
                                      {"confidence", 0.9}})
                                    .dump();
    provider_->script({ScriptedProvider::text(planned)});
    auto planned_outcome = run("task");
    ASSERT_FALSE(planned_outcome);
    // The refusal text is the same as in a step, but set-up puts its own "App ... could not be
    // launched" prefix before it.
    EXPECT_EQ(planned_outcome.error(),
              "App 'Notepad' not installed or could not be launched: " + path_refused("C:\\Temp\\notepad.exe"));
    EXPECT_TRUE(sim_->launches().empty());

    // A bare allowed name starts the system's own program, found by the system's search.
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")),
                       ScriptedProvider::text(step_reply({{"type", "launch_app"}, {"app_name", "Notepad"}, {"arguments", nullptr}})),
                       ScriptedProvider::text(step_reply(kDone))});
    // A null "arguments" counts as none given, whereas the string in the first case above was
    // refused.
    ASSERT_TRUE(run("task"));
    // Every earlier attempt left the list empty, so the single entry belongs to this run.
    ASSERT_EQ(sim_->launches().size(), 1u);
    // No backslash means that the name was handed over bare, not first resolved to one of the
    // installed paths. The stored name is UTF-16, hence the u prefixes.
    EXPECT_EQ(sim_->launches()[0].file.find(u'\\'), std::u16string::npos);
    EXPECT_TRUE(sim_->launches()[0].started);
}

TEST_F(TaskRun, LaunchesAnAllowedApplicationAndWaitsForItsWindow) {
    // The window belongs to the program's description, so it is not on the desktop until the
    // program has been launched.
    sim_->install_program({.name = "notepad",
                           .executable_path = "C:\\Windows\\notepad.exe",
                           .process_id = 500,
                           .window = {.title = "notes - Notepad", .rect = {50, 50, 700, 500}}});
    // Without this the open editor would be there to match, and the test could not show that the
    // run found the new window.
    sim_->destroy_window(editor_);
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad", true)), ScriptedProvider::text(step_reply(kDone))});
    auto outcome = run("task");
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(sim_->launches().size(), 1u);
    const auto thought = thoughts(events());
    // Compared with a run on an open window, launching_app takes position 4 and pushes
    // window_focused to 5. The title sent is "Notepad", not the new window's full "notes -
    // Notepad".
    EXPECT_EQ(thought[4], json({{"type", "launching_app"}, {"app_name", "Notepad"}}));
    EXPECT_EQ(thought[5], json({{"type", "window_focused"}, {"title", "Notepad"}}));
}

TEST_F(TaskRun, WindowFocusedOnlyForAWindowInFront) {
    // The desktop now refuses focus changes, and the Calculator added next stands in front of the
    // editor, so the run can find its window but cannot raise it.
    sim_->refuse_set_foreground(true);
    const auto other = sim_->add_window({.title = "Calculator", .rect = {0, 0, 300, 300}});
    (void)other;
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad"))});
    auto outcome = run("task");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "System error: Window 'Notepad' could not be brought to the foreground");
    // Announcing the focus before confirming it would leave a false window_focused among the
    // events, even though the run fails.
    for (const auto& t : thoughts(events())) EXPECT_NE(t["type"], "window_focused");
}

TEST_F(TaskRun, ABlankTitleHintCountsAsAbsent) {
    // Put in front of the editor on purpose: a blank hint treated as matching any title would pick
    // this window.
    const auto other = sim_->add_window({.title = "Calculator", .rect = {0, 0, 300, 300}});
    (void)other;
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad", false, std::string("  "))),
                       ScriptedProvider::text(step_reply(kDone))});
    auto outcome = run("task");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(sim_->z_order().front(), editor_);  // found by the name, not the front-most window
}

// A stop applies to the run under way. With none running it still replies ok, but it must not be
// remembered and end the next run.
TEST_F(TaskRun, AStopBeforeTheRunDoesNotStopIt) {
    ASSERT_TRUE(call("stop_agent").ok);
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
    auto outcome = run("task");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "Typed the line");
}

TEST_F(TaskRun, AStopWhileTheModelIsThinkingEndsTheRunAndItsCallAtOnce) {
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kTypeHello))});
    // Calls are counted from zero: the analysis, call 0, is answered at once, while the first
    // step's call and later ones wait for a release.
    provider_->hold_from(1);
    auto future = start_run("task");
    // calls() rises when a call arrives, not when it is answered. Waiting for 2 makes sure the
    // stop lands during the step's call and not during set-up.
    ASSERT_TRUE(eventually([&] { return provider_->calls() == 2; }));
    ASSERT_TRUE(call("stop_agent").ok);
    auto outcome = outcome_of(future);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Task stopped by user");
    // A stopped run returns an error to its caller, but the status goes back to Idle and not to
    // Failed.
    EXPECT_EQ(status()["status"], "Idle");
    // The call itself was given up, not left waiting for its reply: a release now finds no one.
    EXPECT_TRUE(eventually([&] { return provider_->abandoned() == 1; }));
    provider_->release();
    // Gives a late reply time to do harm, so that the checks below would see a usage record or
    // typing that should not be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(costs(events()).size(), 1u);  // the analysis only
    EXPECT_TRUE(sim_->input_journal().empty());
    EXPECT_EQ(edit_->value(), "");
}

// A reply that comes while the run is paused is not acted on until the pause ends: resumed, its
// action runs then (its checks made then); stopped, nothing of it runs.
TEST_F(TaskRun, AReplyDuringAPauseWaitsForTheResume) {
    struct Case {
        std::string ending;  // the command that ends the pause
        std::string outcome;
        std::string text;  // the editor's text afterwards
    };
    // Both cases reach the same paused state with the typing reply already received; only the
    // command that ends the pause differs.
    const std::vector<Case> cases = {
        {"resume_agent", "Typed the line", "Hello from Kelo"},
        {"stop_agent", "Task stopped by user", ""},
    };
    for (const auto& c : cases) {
        // The resume case leaves its text in the editor, and typing does not clear it first, so
        // each case starts from an empty value.
        edit_->set_value("");
        // A new provider starts with a call count of zero, which the wait for calls() == 2 relies
        // on.
        provider_ = std::make_shared<ScriptedProvider>();
        provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kTypeHello)),
                           ScriptedProvider::text(step_reply(kDone))});
        provider_->hold_from(1);
        // The input journal grows over the whole test, so the second case compares with its size
        // here instead of expecting it to be empty.
        const std::size_t sent_before = sim_->input_journal().size();
        auto future = start_run("task");
        ASSERT_TRUE(eventually([&] { return provider_->calls() == 2; })) << c.ending;
        // The pause has to come before the release; in the other order the reply could be acted on
        // before the run is paused.
        ASSERT_TRUE(call("pause_agent").ok);
        provider_->release();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(edit_->value(), "") << c.ending;
        EXPECT_EQ(sim_->input_journal().size(), sent_before) << c.ending;
        EXPECT_EQ(status()["status"], "Paused") << c.ending;
        EXPECT_EQ(status()["action_count"], 0) << c.ending;
        // A wait of zero seconds only asks whether the result is ready; timeout means that the run
        // is still alive in its pause.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.ending;
        // Each release lets one held call through. This one is given ahead for the finishing step,
        // which hold_from(1) holds as well; after a stop that call is never made.
        provider_->release();
        ASSERT_TRUE(call(c.ending).ok);
        auto outcome = outcome_of(future);
        EXPECT_EQ(outcome ? *outcome : outcome.error(), c.outcome) << c.ending;
        EXPECT_EQ(edit_->value(), c.text) << c.ending;
        (void)events();
    }
}

// A new session ends the run under way first, as a stop does; the old run writes nothing into
// the new session, and the next run starts at once.
TEST_F(TaskRun, ANewSessionEndsTheRunInTheOldOne) {
    // Covers both places where the old run can be waiting: in the pause with its reply already in
    // hand, and in the model call with the reply still held.
    for (const bool paused : {true, false}) {
        edit_->set_value("");
        provider_ = std::make_shared<ScriptedProvider>();
        provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kTypeHello)),
                           ScriptedProvider::text(step_reply(kDone))});
        provider_->hold_from(1);
        // Read before the run starts, to show afterwards that initialize_agent really opened
        // another session.
        const std::string old_session = status()["session_id"];
        auto future = start_run("old task");
        ASSERT_TRUE(eventually([&] { return provider_->calls() == 2; })) << paused;
        if (paused) {
            ASSERT_TRUE(call("pause_agent").ok);
            provider_->release();  // the reply arrives during the pause
            // Long enough for the run to be waiting in the pause when the new session comes,
            // the order in which a wait that only a change of the record could end never woke.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The command replies once the run has ended (so the next run below is not refused).
        ASSERT_TRUE(call("initialize_agent").ok);
        auto outcome = outcome_of(future);
        ASSERT_FALSE(outcome) << paused;
        EXPECT_EQ(outcome.error(), "Task stopped by user") << paused;
        provider_->release();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Read only after the release and the short sleep, so anything the old run still wrote
        // would show in these fields.
        const json fresh = status();
        EXPECT_NE(fresh["session_id"], old_session) << paused;
        EXPECT_EQ(fresh["status"], "Idle") << paused;
        EXPECT_EQ(fresh["action_count"], 0) << paused;
        EXPECT_EQ(fresh["current_task"], nullptr) << paused;
        EXPECT_EQ(fresh["target_window"], nullptr) << paused;
        EXPECT_EQ(edit_->value(), "") << paused;

        // Replaces the provider that holds calls from 1 on; with it, the new run's first step
        // would wait for a release.
        provider_ = std::make_shared<ScriptedProvider>();
        provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
        auto next = run("new task");
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(status()["status"], "Completed(\"Typed the line\")");
        (void)events();
    }
}

TEST_F(TaskRun, ASecondRunIsRefusedWhileOneRuns) {
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
    // Holding from call 0 stops the first run in its analysis, so it is certainly under way when
    // the second is tried.
    provider_->hold_from(0);
    auto first = start_run("first");
    ASSERT_TRUE(eventually([&] { return provider_->calls() == 1; }));
    auto second = run("second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An agent task is already running");
    // The refused run must leave the record of the running one alone, its task text included.
    EXPECT_EQ(status()["current_task"], "first");
    EXPECT_EQ(status()["status"], "Running");
    // Two releases, one for the analysis and one for the finishing step, as both are held.
    provider_->release();
    provider_->release();
    // Waits with a limit first, because get() alone would block for as long as the run did not
    // finish.
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

// The desktop lease is shared with other kinds of run. A task that cannot get it is refused before
// it touches the status, sends an event or calls the model.
TEST_F(TaskRun, NotWhileAnotherRunDrivesTheDesktop) {
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
    {
        // The lease lives as long as this variable, so the closing brace of the block gives it
        // back and lets the run after it start.
        auto held = system::desktop::try_lease_desktop();  // as a perio run holds it
        ASSERT_TRUE(held);
        const json before = status();
        auto refused = run("task");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Another task is driving the desktop; wait for it to finish or cancel it");
        EXPECT_EQ(status(), before);
        EXPECT_TRUE(events().empty());
        // No call was made, so the script set at the top is still whole and serves the run that
        // follows the block.
        EXPECT_EQ(provider_->calls(), 0u);
    }
    EXPECT_TRUE(run("task"));
    // The run takes the lease itself and has to return it at its end, or later desktop tasks would
    // be refused.
    EXPECT_FALSE(system::desktop::desktop_leased());
}

// Tests the decision as a plain function of the build kind and the variable's value, so the
// release case can be checked in a debug build too.
TEST(TaskGate, DevelopmentBuildAndExactlyOne) {
    struct Case {
        bool development;
        std::optional<std::string_view> allow;
        bool allowed;
    };
    // Only the exact text "1" opens the gate: " 1" and "1 " are not trimmed, and an unset variable
    // counts as refused. Outside a development build even "1" is not enough.
    const std::vector<Case> cases = {
        {false, "1", false}, {true, std::nullopt, false}, {true, "0", false},
        {true, " 1", false}, {true, "1 ", false},         {true, "1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_run_allowed(c.development, c.allow), c.allowed)
            << c.development << " " << (c.allow ? std::string(*c.allow) : "unset");
    }
}

TEST_F(TaskRun, TheCommandRefusedByTheGateChangesNothing) {
    // With "0" the gate refuses in any build, so the test needs no skip for release builds.
    framework::testing::ScopedEnv allow("KELO_ALLOW_AGENT", "0");
    const json before = status();
    auto reply = call("execute_task", {{"task", "anything"}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "execute_task is disabled (requires debug build and KELO_ALLOW_AGENT=1)");
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(events().empty());
}

// --- the visual locator ---------------------------------------------------------------------------

class Locator : public AgentFixture {
protected:
    // Runs the coroutine on the runtime and blocks for its result, so the tests can call it like a
    // plain function. The image is a fixed text that the client passes on unchanged, as the
    // request check in the first test shows.
    support::Result<kelo::agent::ElementTarget, std::string> locate(kelo::agent::ElementTarget target) {
        std::promise<support::Result<kelo::agent::ElementTarget, std::string>> done;
        auto client = vision::VisionClient(provider_).with_app_handle(*app_);
        // The promise is captured by reference, so this function must not return before the
        // coroutine has set it; the get() at the end keeps it here.
        rt_.spawn([target, client, &done]() -> runtime::Task<void> {
            done.set_value(co_await resolve_visual_target(target, client, "c2NyZWVu"));
        });
        return done.get_future().get();
    }
};

TEST_F(Locator, RepliesToPoints) {
    using kelo::agent::target::ByCoordinates;
    using kelo::agent::target::ByDescription;
    // A point means that the reply must resolve to it; without one, the error text is expected
    // instead.
    struct Case {
        std::string reply;
        std::optional<ByCoordinates> point;
        std::string error;
    };
    // The point is the centre of the box, with half sizes cut towards zero: 100 + 51/2 = 125 and
    // 200 + 31/2 = 215, while a width of -3 gives 10 - 1 = 9. The third x would overflow, so it
    // stays at the largest 32-bit value, 2147483647. A confidence of 0.5 is accepted and 0.49 is
    // refused, shown as 49%.
    const std::vector<Case> cases = {
        {R"({"x": 100, "y": 200, "width": 51, "height": 31, "confidence": 0.9, "description": "Save"})", ByCoordinates{125, 215}, ""},
        {R"({"x": 10, "y": 10, "width": -3, "height": 0, "confidence": 0.5, "description": "edge"})", ByCoordinates{9, 10}, ""},
        {R"({"x": 2147483647, "y": 0, "width": 2147483647, "height": 2, "confidence": 1, "description": "far"})",
         ByCoordinates{2147483647, 1}, ""},
        {R"({"x": 1, "y": 1, "width": 1, "height": 1, "confidence": 0.49, "description": "maybe"})", std::nullopt,
         "Could not reliably locate 'the Save button' (confidence: 49%): maybe"},
        {R"({"x": 0, "y": 0, "width": 0, "height": 0, "confidence": 0.0, "description": "Could not find: no button"})",
         std::nullopt, "Could not reliably locate 'the Save button' (confidence: 0%): Could not find: no button"},
        {"nothing to see", std::nullopt, "VLM element identification failed: VLM API error: No JSON found in response"},
    };
    for (const auto& c : cases) {
        provider_->script({ScriptedProvider::text(c.reply)});
        auto located = locate(ByDescription{"the Save button"});
        if (c.point) {
            ASSERT_TRUE(located) << c.reply << ": " << located.error();
            EXPECT_EQ(*located, kelo::agent::ElementTarget(*c.point)) << c.reply;
        } else {
            ASSERT_FALSE(located) << c.reply;
            EXPECT_EQ(located.error(), c.error);
        }
    }
    // Every reply was recorded, the unreadable one included.
    const auto cost = costs(events());
    // One record per case. Those refused for low confidence count too, as the model call was made
    // either way.
    ASSERT_EQ(cost.size(), cases.size());
    EXPECT_EQ(cost.back()["metadata"], json({{"agent_phase", "identify_element"}}));
    const auto requests = provider_->requests();
    EXPECT_EQ(requests[0].system, std::string(vision::ELEMENT_LOCATOR_PROMPT));
    EXPECT_EQ(requests[0].prompt, "Find this element: the Save button");
    // A quarter of the 1024 allowed for the analysis and the steps.
    EXPECT_EQ(requests[0].max_tokens, 256u);
    EXPECT_EQ(requests[0].images, (std::vector<std::string>{"c2NyZWVu"}));
}

// Only a description needs the model. A name comes back unchanged, which is why no reply is
// scripted here.
TEST_F(Locator, OtherTargetsPassWithoutACall) {
    auto located = locate(kelo::agent::target::ByName{"Save"});
    ASSERT_TRUE(located);
    EXPECT_EQ(*located, kelo::agent::ElementTarget(kelo::agent::target::ByName{"Save"}));
    EXPECT_EQ(provider_->calls(), 0u);
}

// The provider is chosen from the environment when the client is created, so a wrong name shows up
// there as an error value, before any request. Each layer adds its own prefix to the message.
TEST(VisionClientCreate, AnUnknownProviderIsAConfigurationError) {
    framework::testing::ScopedEnv provider("LLM_PROVIDER", "mistral");
    auto client = vision::VisionClient::create();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "Invalid configuration: Failed to create LLM client: Unsupported LLM_PROVIDER: mistral");
}

TEST_F(TaskRun, UsageNamesTheAnthropicProvider) {
    // Replaced before the run starts, because the usage records take the service and model names
    // from the provider that the run uses.
    provider_ = std::make_shared<ScriptedProvider>("anthropic", "claude-sonnet-4-6");
    provider_->script({ScriptedProvider::text(analysis_reply("Notepad")), ScriptedProvider::text(step_reply(kDone))});
    ASSERT_TRUE(run("task"));
    for (const auto& cost : costs(events())) {
        EXPECT_EQ(cost["provider"], "anthropic");
        EXPECT_EQ(cost["model"], "claude-sonnet-4-6");
    }
}

}  // namespace
}  // namespace kelo::commands::agent::testing

// --- wiring: the command, the real provider and the loopback model service ------------------------

namespace kelo::commands::agent::testing {
namespace {

// The same greeting run as the first test, but through the execute_task command and the real
// Gemini provider, with only the model service faked. It checks that the parts are joined; the
// details of the loop are covered above.
TEST_F(TaskRun, TheCommandRunsAgainstTheModelService) {
    framework::testing::ScopedEnv allow("KELO_ALLOW_AGENT", "1");
    // The variable is already set to 1, so a refusal here can only come from the build kind, and
    // the test is skipped instead of failing.
    if (!task_run_allowed()) GTEST_SKIP() << "a release build never runs the agent's task";
    fakes::FakeModelService models;
    models.use_provider("google");
    // The replies are wrapped in Gemini's response format, so the real provider has to parse them,
    // token counts included.
    models.script_gemini({fakes::FakeModelService::gemini_text(analysis_reply("Notepad"), 120, 30),
                          fakes::FakeModelService::gemini_text(step_reply(kTypeHello), 900, 40),
                          fakes::FakeModelService::gemini_text(step_reply(kDone), 950, 20)});
    // The command replies only when the task has ended, with the run's result as its value; no
    // future is needed.
    auto reply = call("execute_task", {{"task", "Write a greeting"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "Typed the line");
    EXPECT_EQ(edit_->value(), "Hello from Kelo");
    // Checks the requests from the service's side: the replies alone would not show a malformed
    // request that the fake had still answered.
    EXPECT_TRUE(models.protocol_problems().empty());
    const auto calls = models.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].system, std::string(vision::TASK_ANALYSIS_PROMPT));
    EXPECT_EQ(calls[1].system, std::string(vision::AGENT_SYSTEM_PROMPT));
    // The step's screenshot must survive the trip through the real request format, not just reach
    // the provider.
    EXPECT_EQ(calls[1].images.size(), 1u);
    EXPECT_EQ(costs(events()).size(), 3u);
}

}  // namespace
}  // namespace kelo::commands::agent::testing
