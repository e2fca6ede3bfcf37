// The desktop agent on a test application: the simulated desktop with one editor window in
// front, the agent's state managed, commands invoked through the registry on a runtime of the
// test's own, task runs driven by a scripted provider, and every event as a tool client gets it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/vision/client.hpp"
#include "commands/agent/commands.hpp"
#include "commands/agent/scripted_provider.hpp"
#include "commands/agent/session.hpp"
#include "commands/agent/task_run.hpp"
#include "commands/command_table.hpp"
#include "common/command_calls.hpp"
#include "common/registry_call.hpp"
#include "framework/fixture.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::commands::agent::testing {

using nlohmann::json;
using framework::testing::kPatience;

using kelo::commands::testing::Event;
using kelo::commands::testing::eventually;

inline constexpr std::string_view kEditorTitle = "Untitled - Notepad";
// The action that ends a run with the line typed.
inline const json kDone = {{"type", "done"}, {"result", "Typed the line"}};

// The agent's commands, the family these tests drive.
inline const Registry& agent_registry() {
    return commands::testing::family_registry<&register_agent_commands>();
}

// {"target_application": {...}, "task_summary": ..., "requires_app_launch": ..., "initial_steps": [...], "confidence": 0.9}
inline std::string analysis_reply(const std::string& name, bool launch = false,
                                  std::optional<std::string> hint = std::string("Notepad")) {
    json app = {{"name", name}, {"executable", nullptr}, {"app_type", "text_editor"}};
    app["window_title_hint"] = hint ? json(*hint) : json(nullptr);
    json analysis = {{"target_application", app},
                     {"task_summary", "Write a line in the editor"},
                     {"requires_app_launch", launch},
                     {"initial_steps", json::array({"Type the line"})},
                     {"confidence", 0.9}};
    return "Here is my analysis:\n```json\n" + analysis.dump(2) + "\n```";
}

// A step reply around one action object.
inline std::string step_reply(const json& action, const std::string& reasoning = "Next step") {
    return json({{"reasoning", reasoning}, {"action", action}, {"confidence", 0.9}}).dump();
}

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        editor_ = sim_->add_window({.title = std::string(kEditorTitle), .class_name = "Notepad", .process_id = 77,
                                    .rect = {100, 100, 900, 700}});
        edit_ = &sim_->root(editor_).add("edit", "Text Editor").set_editable(true).set_rect({108, 131, 892, 692});
        auto app = framework::Builder().manage(manager_).build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        loop_.emplace(*app_);
        tool_.emplace(framework::testing::Client::tool(socket_.socket()));
        ASSERT_TRUE(loop_->sync());
    }

    framework::ReplyValue call(std::string cmd, json args = json::object()) {
        return kelo::commands::testing::invoke_command(agent_registry(), *app_, rt_, std::move(cmd), std::move(args));
    }

    // Sends a command without waiting for its reply, as a client sends requests back to back.
    std::future<framework::ReplyValue> send(std::string cmd, json args = json::object()) {
        return kelo::commands::testing::send_command(agent_registry(), *app_, rt_, std::move(cmd), std::move(args));
    }
    static framework::ReplyValue reply_of(std::future<framework::ReplyValue>& reply) {
        return kelo::commands::testing::reply_in_time(reply);
    }

    json status() {
        auto reply = call("get_agent_status");
        EXPECT_TRUE(reply.ok);
        return reply.value;
    }

    // Runs f on the session record under its mutex.
    void with_state(const std::function<void(AgentState&)>& f) { manager_->update(f); }

    // Starts a run with the scripted provider (or the client `factory` makes); the future gives
    // its outcome.
    std::future<support::Result<std::string, std::string>> start_run(std::string task,
                                                                     std::optional<ClientFactory> made = std::nullopt) {
        auto promise = std::make_shared<std::promise<support::Result<std::string, std::string>>>();
        auto future = promise->get_future();
        auto provider = provider_;
        ClientFactory factory = [provider]() -> kelo::agent::vision::VisionResult<kelo::agent::vision::VisionClient> {
            return kelo::agent::vision::VisionClient(provider);
        };
        if (made) factory = *made;
        // Taken now, as the command takes it when it arrives.
        auto ticket = std::make_shared<std::optional<TaskTicket>>(manager_->task_arrives());
        rt_.spawn([app = *app_, manager = manager_, task = std::move(task), factory, promise, ticket]() -> runtime::Task<void> {
            auto outcome = co_await run_task(app, manager, task, factory, std::move(**ticket));
            ticket->reset();
            promise->set_value(std::move(outcome));
        });
        return future;
    }

    support::Result<std::string, std::string> run(std::string task) {
        auto future = start_run(std::move(task));
        if (future.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end in time";
            return support::err(std::string("timeout"));
        }
        return future.get();
    }

    // Waits for the run's outcome.
    static support::Result<std::string, std::string> outcome_of(std::future<support::Result<std::string, std::string>>& run) {
        if (run.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end in time";
            return support::err(std::string("timeout"));
        }
        return run.get();
    }

    std::optional<Event> next_event() { return kelo::commands::testing::read_event(*tool_); }

    // Every event sent so far (a marker emitted now closes the list).
    std::vector<Event> events() {
        EXPECT_TRUE(app_->emit("marker", nullptr));
        std::vector<Event> out;
        while (auto event = next_event()) {
            if (event->name == "marker") break;
            out.push_back(*event);
        }
        return out;
    }

    static std::vector<json> thoughts(const std::vector<Event>& events) {
        std::vector<json> out;
        for (const auto& e : events) {
            if (e.name == "agent_thought") out.push_back(e.payload);
        }
        return out;
    }
    static std::vector<json> costs(const std::vector<Event>& events) {
        std::vector<json> out;
        for (const auto& e : events) {
            if (e.name == "cost:event") out.push_back(e.payload);
        }
        return out;
    }

    // A small screen keeps the twenty captures of a long run cheap under the sanitizers.
    static constexpr std::int32_t kScreenWidth = 1024;
    static constexpr std::int32_t kScreenHeight = 768;
    sim::desktop::ScopedDesktop sim_{{.screen_width = kScreenWidth, .screen_height = kScreenHeight}};
    platform::Hwnd editor_ = platform::kNoWindow;
    sim::desktop::Element* edit_ = nullptr;
    std::shared_ptr<AgentManager> manager_ = AgentManager::create();
    std::shared_ptr<kelo::agent::testing::ScriptedProvider> provider_ =
        std::make_shared<kelo::agent::testing::ScriptedProvider>();
    framework::testing::TempSocket socket_;
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
    std::optional<framework::testing::Client> tool_;
    // Last, so it goes first: the run tasks end before the app goes.
    runtime::Runtime rt_;
};

}  // namespace kelo::commands::agent::testing
