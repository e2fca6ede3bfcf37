// Workflow runs end to end on a test application: synthetic definitions installed through the
// catalogue seam, the simulated desktop with Exact open, the commands invoked through the
// registry on a runtime of the test's own, and every event as a tool client receives it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/command_calls.hpp"
#include "framework/fixture.hpp"
#include "overlay/progress_overlay.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/main_window.hpp"
#include "workflow/catalogue/builtin_actions.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/engine/custom_action.hpp"
#include "workflow/engine/sub_workflow.hpp"
#include "workflow/execution_state.hpp"
#include "workflow/types.hpp"
#include "workflow/workflow_registry.hpp"

namespace kelo::workflow::testing {

using nlohmann::json;
using framework::testing::kPatience;

using kelo::commands::testing::Event;
using kelo::commands::testing::eventually;

inline WorkflowDefinition definition(std::string id, WorkflowNode root, std::vector<WorkflowVariable> variables = {}) {
    WorkflowDefinition d;
    d.id = std::move(id);
    d.name = "Test Flow";
    d.description = "A synthetic workflow";
    d.root = std::move(root);
    d.variables = std::move(variables);
    return d;
}

class RunFixture : public ::testing::Test {
protected:
    explicit RunFixture(bool auto_advance = true) : sim_({}, auto_advance) {}

    void SetUp() override {
        exact_ = sim::exact::open_main_window(sim_.desktop());
        const std::string pattern = (std::filesystem::temp_directory_path() / "kelo-wf-XXXXXX").string();
        std::string buffer = pattern;
        appdata_ = ::mkdtemp(buffer.data());
        appdata_env_.emplace("APPDATA", appdata_.string());

        // As start-up does: the registry of runs, the table of custom actions with perio's and
        // the sub-workflows of the catalogue.
        auto custom_actions = std::make_shared<engine::CustomActionTable>();
        registry::register_builtin_actions(*custom_actions);
        auto app = framework::Builder()
                       .manage(executions_)
                       .manage(std::move(custom_actions))
                       .manage(std::make_shared<engine::SubWorkflowTable>(&registry::find_workflow))
                       .build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        loop_.emplace(*app_);
        tool_.emplace(framework::testing::Client::tool(socket_.socket()));
        ASSERT_TRUE(loop_->sync());
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(appdata_, ec);
    }

    framework::ReplyValue call(std::string cmd, json args = json::object()) {
        return kelo::commands::testing::invoke_command(workflow_registry(), *app_, rt_, std::move(cmd), std::move(args));
    }

    // The execution id, or "" (with a test failure) when the start fails.
    std::string start(const std::string& workflow_id, json variables = json::object()) {
        auto reply = call("start_workflow", {{"workflowId", workflow_id}, {"variables", std::move(variables)}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.get<std::string>() : "";
    }

    // The error text of a failed call; "" for success with null.
    std::string error_of(const framework::ReplyValue& reply) {
        if (reply.ok) return reply.value.is_null() ? "" : "<ok " + reply.value.dump() + ">";
        return reply.value.get<std::string>();
    }

    std::optional<Event> next_event() { return kelo::commands::testing::read_event(*tool_); }

    // Every event up to and including the next "workflow:complete".
    std::vector<Event> events_until_complete() {
        std::vector<Event> events;
        while (auto event = next_event()) {
            events.push_back(*event);
            if (event->name == "workflow:complete") break;
        }
        return events;
    }

    // Every event up to and including the first of that name.
    std::vector<Event> events_until(const std::string& name) {
        std::vector<Event> events;
        while (auto event = next_event()) {
            events.push_back(*event);
            if (event->name == name) break;
        }
        return events;
    }

    // True when nothing more was sent: a marker emitted now is the next line.
    bool no_more_events() {
        EXPECT_TRUE(app_->emit("marker", nullptr));
        auto event = next_event();
        return event && event->name == "marker";
    }

    static std::vector<std::string> names(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }

    static std::vector<std::string> thinking(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.name == "workflow:thinking") out.push_back(e.payload.value("text", ""));
        }
        return out;
    }

    bool overlay_open() const { return app_->get_window(overlay::kOverlayLabel).has_value(); }
    bool overlay_closes() {
        return eventually([&] { return !overlay_open(); });
    }

    std::filesystem::path cost_file() const { return appdata_ / "kelo" / "cost.jsonl"; }
    std::vector<json> cost_records() const {
        std::vector<json> records;
        std::ifstream in(cost_file());
        std::string line;
        while (std::getline(in, line)) records.push_back(json::parse(line, nullptr, false));
        return records;
    }

    sim::desktop::ScopedDesktop sim_;
    sim::exact::MainWindow exact_;
    std::filesystem::path appdata_;
    std::optional<framework::testing::ScopedEnv> appdata_env_;
    framework::testing::TempSocket socket_;
    std::shared_ptr<context::WorkflowExecutionState> executions_ = std::make_shared<context::WorkflowExecutionState>();
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
    std::optional<framework::testing::Client> tool_;
    // Last, so it goes first: the run tasks end before the app goes.
    runtime::Runtime rt_;
};

}  // namespace kelo::workflow::testing
