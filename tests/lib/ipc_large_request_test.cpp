// A request of millions of values to a command that runs on the event loop, or to no command at
// all, holds up no other client: its document is neither walked nor freed on the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/fixture.hpp"
#include "lib/run.hpp"
#include "sim/exact/default_desktop.hpp"

namespace kelo {
namespace {

using framework::testing::Client;
using framework::testing::ScopedEnv;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 15 MiB: 7.8 million numbers as an argument the command never reads.
std::string long_line(const std::string& cmd) {
    constexpr std::size_t kNumbers = 7'800'000;
    std::string line = R"({"id":"big","cmd":")" + cmd + R"(","args":{"pad":[)";
    line.reserve(line.size() + 2 * kNumbers + 8);
    for (std::size_t i = 0; i < kNumbers; ++i) line += "0,";
    line.back() = ']';
    line += "}}\n";
    return line;
}

class LargeRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim::exact::install_default_desktop());
        auto app = lib::configure_framework().build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        loop_.emplace(*app_);
    }
    void TearDown() override { loop_.reset(); }

    framework::testing::TempSocket socket_;
    ScopedEnv appdata_{"APPDATA", socket_.folder().string()};
    ScopedEnv connector_{"KELO_CONNECT_URL", "http://127.0.0.1:9"};
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
};

TEST_F(LargeRequests, ALongLineToAMainThreadCommandOrToNoneHoldsUpNoOtherClient) {
    const struct {
        std::string cmd;
        json answer;  // what the long line is answered, as far as the test looks
    } cases[] = {
        {"get_platform_capabilities", json{{"id", "big"}, {"ok", true}}},
        {"kelo_connect_get_config", json{{"id", "big"}, {"ok", true}}},
        {"no_such_command", json{{"id", "big"}, {"err", "Command no_such_command not found"}}},
    };
    for (const auto& c : cases) {
        const std::string line = long_line(c.cmd);
        auto heavy = Client::tool(socket_.socket());
        auto pinger = Client::tool(socket_.socket());
        std::atomic<bool> answered{false};
        Clock::duration worst{};
        int pings = 0;
        std::thread pinging([&] {
            while (!answered) {
                const auto sent = Clock::now();
                pinger.request(++pings, "get_platform_capabilities");
                auto reply = pinger.next();
                while (reply.contains("event")) reply = pinger.next();  // events reach every tool client
                worst = std::max(worst, Clock::now() - sent);
                if (!reply.contains("ok")) {
                    ADD_FAILURE() << c.cmd << ": ping answered " << reply.dump();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto sent = Clock::now();
        heavy.send(line);
        auto reply = heavy.next();
        while (reply.contains("event")) reply = heavy.next();
        const auto handled = Clock::now() - sent;
        answered = true;
        pinging.join();
        EXPECT_EQ(reply["id"], "big") << c.cmd << ": " << reply.dump().substr(0, 200);
        if (c.answer.contains("err")) EXPECT_EQ(reply["err"], c.answer["err"]) << c.cmd;
        else EXPECT_TRUE(reply.contains("ok")) << c.cmd << ": " << reply.dump().substr(0, 200);
        // Freeing the document alone takes a good part of the line's own time; under the
        // sanitizers everything takes longer, the line's own handling with it.
        const auto bound = std::max<Clock::duration>(std::chrono::milliseconds(100), handled / 10);
        EXPECT_LT(worst, bound) << c.cmd << ": the worst of " << pings << " round trips took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms, the long line "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(handled).count() << " ms";
        EXPECT_GT(pings, 1) << c.cmd;
    }
}

}  // namespace
}  // namespace kelo
