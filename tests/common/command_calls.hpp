// Driving the program's IPC commands in-process, as the web interface would: a command through
// a registry (the build's, or one of the families under test) on a runtime of the test's own, its
// reply, and the events a tool client receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "framework/fixture.hpp"
#include "runtime/runtime.hpp"

namespace kelo::commands::testing {

struct Event {
    std::string name;
    nlohmann::json payload;
};

// Polls until pred holds (or the patience runs out); true when it held.
template <class P>
bool eventually(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + framework::testing::kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Hands the command over without waiting for its reply, as a client sends requests back to back.
inline std::future<framework::ReplyValue> send_command(const Registry& registry, const framework::App& app,
                                                       runtime::Runtime& rt, std::string cmd,
                                                       framework::InvokeBody args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    auto reply = promise->get_future();
    framework::Invocation invocation{std::move(cmd), std::move(args),
                                     framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    EXPECT_TRUE(registry.invoke(app, std::move(invocation), rt));
    return reply;
}

// The reply; a test failure (and "timeout") when none comes in time.
inline framework::ReplyValue reply_in_time(std::future<framework::ReplyValue>& reply) {
    if (reply.wait_for(framework::testing::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "no reply in time";
        return {false, "timeout"};
    }
    return reply.get();
}

// The command's reply; a test failure (and "timeout") when none comes in time.
inline framework::ReplyValue invoke_command(const Registry& registry, const framework::App& app, runtime::Runtime& rt,
                                            std::string cmd, framework::InvokeBody args = nlohmann::json::object()) {
    auto reply = send_command(registry, app, rt, std::move(cmd), std::move(args));
    return reply_in_time(reply);
}

// The next event line the tool client reads; nothing when none comes in time.
inline std::optional<Event> read_event(framework::testing::Client& tool) {
    auto line = tool.raw().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(framework::testing::kPatience));
    if (!line || !*line) return std::nullopt;
    auto parsed = nlohmann::json::parse(**line, nullptr, false);
    return Event{parsed.value("event", ""), parsed.value("payload", nlohmann::json())};
}

}  // namespace kelo::commands::testing
