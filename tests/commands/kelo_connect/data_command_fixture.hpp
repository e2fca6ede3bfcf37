// The connector's data commands against a real peer: the fake connector on loopback, a client
// pointed at it and managed by an App, the commands invoked through a registry of the connector's
// family on a runtime of the test's own, every log event captured, and a virtual clock that jumps over the retry
// pause (so the recorded arrivals show it exactly).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "common/registry_call.hpp"
#include "fakes/http_server.hpp"
#include "framework/app.hpp"
#include "framework/app_inner.hpp"
#include "kelo_connect/audit.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::kelo_connect::testing {

using nlohmann::json;

inline const commands::Registry& connector_registry() {
    return commands::testing::family_registry<&commands::kelo_connect::register_kelo_connect_commands>();
}

class DataCommandTest : public ::testing::Test {
protected:
    DataCommandTest() { manage(config_for(server_.base_url())); }

    // A fresh App whose managed client uses `config`.
    void manage(KeloConnectConfig config) {
        app_.emplace(std::make_shared<framework::AppInner>(framework::AppSettings{}));
        EXPECT_TRUE(app_->manage(std::make_shared<KeloConnectClient>(KeloConnectClient::from_config(std::move(config)))));
    }

    // The command's reply: its JSON text on success, "error: " and the text on failure.
    std::string call(std::string cmd, json args = json::object()) {
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto future = promise->get_future();
        framework::Invocation invocation{std::move(cmd), framework::InvokeBody(std::move(args)),
                                         framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        EXPECT_TRUE(connector_registry().invoke(*app_, std::move(invocation), rt_));
        if (future.wait_for(framework::testing::kPatience) != std::future_status::ready) return "<no reply>";
        const framework::ReplyValue reply = future.get();
        if (!reply.ok) return "error: " + reply.value.get<std::string>();
        return reply.value.dump();
    }

    std::vector<LoggedEvent> audits() const { return log_->with_target(audit::kTarget); }

    // The time between the arrivals of two recorded requests.
    static std::chrono::milliseconds gap(const fakes::RecordedRequest& first, const fakes::RecordedRequest& second) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(second.arrival - first.arrival);
    }

    ScopedVirtualClock clock_;
    ScopedLogCapture log_;
    fakes::FakeHttpServer server_;
    runtime::Runtime rt_;
    std::optional<framework::App> app_;
};

}  // namespace kelo::kelo_connect::testing
