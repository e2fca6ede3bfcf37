// The agent's session record through its IPC commands: the status vocabulary and reply, the
// control commands, the element tree of a window.
#include <gtest/gtest.h>

#include <regex>

#include "commands/agent/agent_fixture.hpp"

namespace kelo::commands::agent::testing {
namespace {

using Session = AgentFixture;

// Drives the agent's session through the fixture's `call` and reads the outcome back with
// `status`, without starting a task run. Where a starting status is needed, such as a completed or
// failed one, it is written into the state directly and the control commands are then sent on top
// of it. The stop signal is watched through a receiver taken from the manager, and the element
// tree commands read windows of the simulated desktop. Replies are compared as exact text where
// format matters, and by their opening words for errors.
TEST_F(Session, StartsIdleWithAFreshIdAndRepliesInKeyOrder) {
    const json info = status();
    const std::string id = info["session_id"].get<std::string>();
    // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The key order of the reply (the test client reads it back into a sorted object).
    AgentStatusInfo fresh;
    // Takes over the live id so that the serialised text can be compared whole. The fields left
    // unset must appear as null and 0 rather than be dropped.
    fresh.session_id = id;
    fresh.status = "Idle";
    EXPECT_EQ(fresh.to_json().dump(),
              "{\"session_id\":\"" + id +
                  "\",\"status\":\"Idle\",\"target_window\":null,\"current_task\":null,\"action_count\":0}");
    EXPECT_EQ(info["status"], "Idle");
    EXPECT_TRUE(info["target_window"].is_null());
    EXPECT_TRUE(info["current_task"].is_null());
    EXPECT_EQ(info["action_count"], 0);
}

TEST_F(Session, InitializeStartsANewSessionAndForgetsTheTarget) {
    const std::string first = status()["session_id"];
    // Sets a target first, because a new session has none and the null check at the end would
    // otherwise prove nothing.
    ASSERT_TRUE(call("set_target_window", {{"hwnd", 42}, {"title", "Report - Writer"}, {"appName", "Writer"}}).ok);
    EXPECT_EQ(status()["target_window"], "Report - Writer");  // the title, not the application name
    ASSERT_TRUE(call("initialize_agent").ok);
    const json after = status();
    EXPECT_NE(after["session_id"], first);
    EXPECT_TRUE(after["target_window"].is_null());
}

// With no run under way: a resume gives back what the pause replaced, and a second pause
// replaces nothing more.
TEST_F(Session, StatusTransitions) {
    // `before` is the status put in place, `commands` are sent in order, and `expected` is the
    // status text after the last of them.
    struct Case {
        AgentStatus before;
        std::vector<std::string> commands;
        std::string expected;
    };
    // Pausing twice and resuming still gives Completed, so the second pause must not save Paused
    // over the status kept by the first. A stop or an initialize between pause and resume discards
    // the kept status, so the resume ends at Idle. A resume without a pause changes nothing.
    const std::vector<Case> cases = {
        {AgentStatus::idle(), {"pause_agent"}, "Paused"},
        {AgentStatus::completed("done"), {"pause_agent"}, "Paused"},
        {AgentStatus::idle(), {"pause_agent", "resume_agent"}, "Idle"},
        {AgentStatus::completed("done"), {"pause_agent", "resume_agent"}, "Completed(\"done\")"},
        {AgentStatus::failed("boom\n"), {"pause_agent", "resume_agent"}, "Failed(\"boom\\n\")"},
        {AgentStatus::completed("done"), {"pause_agent", "pause_agent", "resume_agent"}, "Completed(\"done\")"},
        {AgentStatus::completed("done"), {"pause_agent", "stop_agent", "resume_agent"}, "Idle"},
        {AgentStatus::failed("boom"), {"pause_agent", "initialize_agent", "resume_agent"}, "Idle"},
        {AgentStatus::idle(), {"resume_agent"}, "Idle"},
        {AgentStatus::completed("done"), {"resume_agent"}, "Completed(\"done\")"},
        {AgentStatus::failed("boom"), {"resume_agent"}, "Failed(\"boom\")"},
        {AgentStatus::running(), {"stop_agent"}, "Idle"},
        {AgentStatus::failed("boom"), {"stop_agent"}, "Idle"},
    };
    for (const auto& c : cases) {
        // Only the status is overwritten. The rows share one fixture, so the rest of the state
        // carries over from row to row.
        with_state([&c](AgentState& s) { s.status = c.before; });
        std::string sent;
        for (const auto& command : c.commands) {
            ASSERT_TRUE(call(command).ok) << command;
            sent += command + " ";
        }
        EXPECT_EQ(status()["status"], c.expected) << c.before.text() << ", " << sent;
    }
}

TEST(AgentStatusText, PayloadsAreDebugQuoted) {
    EXPECT_EQ(AgentStatus::completed("done").text(), "Completed(\"done\")");
    EXPECT_EQ(AgentStatus::completed("say \"hi\"\nnow").text(), "Completed(\"say \\\"hi\\\"\\nnow\")");
    // The explicit length of 5 keeps the text after the NUL; built from the bare literal, the
    // string would end at "a".
    EXPECT_EQ(AgentStatus::failed(std::string("a\0b\tc", 5)).text(), "Failed(\"a\\0b\\tc\")");
}

TEST_F(Session, StopRaisesTheSignalWithoutARun) {
    // Taken before the stop, so that the signal counts as a change this receiver has not yet seen.
    auto receiver = manager_->stop_receiver();
    EXPECT_FALSE(receiver.has_changed());
    ASSERT_TRUE(call("stop_agent").ok);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_TRUE(receiver.borrow());
    EXPECT_EQ(status()["status"], "Idle");
}

TEST_F(Session, UiaTreeOfAWindowAndOfItsActivePopup) {
    auto tree = call("get_uia_tree", {{"hwnd", editor_}});
    ASSERT_TRUE(tree.ok) << tree.value.dump();
    EXPECT_EQ(tree.value, "window \"Untitled - Notepad\"\n  edit \"Text Editor\"\n");

    // Owned by the editor window. The next request passes the same handle as before, yet the tree
    // starts at this popup and holds nothing of the editor.
    const auto popup = sim_->add_window({.title = "Save As", .rect = {200, 200, 600, 500}, .owner = editor_});
    // The automation id is what prints as [1] after the name; the edit in the first tree has none
    // and prints no brackets.
    sim_->root(popup).add("button", "Save").set_automation_id("1").set_rect({500, 450, 580, 480});
    tree = call("get_uia_tree", {{"hwnd", editor_}});
    ASSERT_TRUE(tree.ok) << tree.value.dump();
    EXPECT_EQ(tree.value, "window \"Save As\"\n  button \"Save\" [1]\n");
}

TEST_F(Session, UiaTreeErrors) {
    // Both are valid integers, so they pass the argument check and fail only when the element is
    // looked up.
    for (const std::int64_t hwnd : {std::int64_t{0}, std::int64_t{0x7777}}) {
        auto reply = call("get_uia_tree", {{"hwnd", hwnd}});
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with("UI Automation error: Failed to get element from handle: "))
            << reply.value.dump();
    }
    // A fraction, a numeric string and null are refused as arguments, with an error that names the
    // parameter, before any window lookup. The string "12" is not converted to a number.
    for (const json& bad : {json(1.5), json("12"), json(nullptr)}) {
        auto reply = call("get_uia_tree", {{"hwnd", bad}});
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with("invalid args `hwnd` for command `get_uia_tree`: "))
            << reply.value.dump();
    }
}

}  // namespace
}  // namespace kelo::commands::agent::testing
