// A run context on a real application: the events it sends arrive at a tool client on the IPC
// socket, written exactly as the web views receive them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/fixture.hpp"
#include "workflow/context.hpp"

namespace kelo::workflow::testing {

class ContextFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = framework::Builder().build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        loop_.emplace(*app_);
        tool_.emplace(framework::testing::Client::tool(socket_.socket()));
        ASSERT_TRUE(loop_->sync());
    }

    WorkflowContext make_context(std::uint64_t total_nodes = 3) {
        auto [sender, receiver] = make_prompt_channel();
        sender_.emplace(std::move(sender));
        return WorkflowContext(4242, *app_, "test-flow", "0b7e4f7e-5d3c-4a8e-9a55-0d8c2b1f6e01", std::move(receiver),
                               total_nodes);
    }

    // The next line the tool client receives, as written: {"event":...,"payload":...}.
    std::string next_line() {
        auto line = tool_->raw().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(framework::testing::kPatience));
        if (!line || !*line) return "<none>";
        return **line;
    }

    framework::testing::TempSocket socket_;
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
    std::optional<framework::testing::Client> tool_;
    std::optional<PromptSender> sender_;
};

}  // namespace kelo::workflow::testing
