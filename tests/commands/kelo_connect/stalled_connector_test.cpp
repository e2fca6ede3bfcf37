// A connector that stalls holds no thread of the program: its requests wait on the HTTP client's
// network thread while the desktop commands, which need the blocking pool, answer at once.
#include <gtest/gtest.h>

#include <string>

#include "commands/kelo_connect/data_command_fixture.hpp"
#include "commands/window.hpp"
#include "common/command_calls.hpp"
#include "http/client.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;

using StalledConnector = DataCommandTest;

TEST_F(StalledConnector, DesktopCommandsAnswerWhileTwoHundredRequestsWait) {
    constexpr std::size_t kHeld = 200;
    sim::desktop::ScopedDesktop desktop{{.screen_width = 640, .screen_height = 480}};
    desktop->add_window({.title = "Untitled - Notepad", .rect = {10, 10, 310, 250}});
    server_.route("GET", "/api/v1/appointments/A7", HttpReply::stalled());
    for (std::size_t i = 0; i < kHeld; ++i) {
        framework::Invocation invocation{"kelo_connect_get_appointment", framework::InvokeBody(json{{"appointmentId", "A7"}}),
                                         framework::Reply([](framework::ReplyValue) {})};
        ASSERT_TRUE(connector_registry().invoke(*app_, std::move(invocation), rt_));
    }
    // As many reach the connector as the HTTP client opens connections for reads; the rest wait
    // for one.
    ASSERT_TRUE(server_.wait_for_requests(http::kMaxReadConnections));

    const auto& windows = commands::testing::family_registry<&commands::window::register_window_commands>();
    const auto reply = commands::testing::invoke_command(windows, *app_, rt_, "get_windows");
    ASSERT_TRUE(reply.ok) << reply.value;
    ASSERT_EQ(reply.value.size(), 1u);
    EXPECT_EQ(reply.value[0]["title"], "Untitled - Notepad");
    EXPECT_LE(rt_.blocking_threads(), 1u);
    EXPECT_EQ(server_.request_count(), http::kMaxReadConnections);
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
