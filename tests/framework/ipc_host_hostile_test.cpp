// Clients of our own user that mean harm: they forge log lines, flood the log with bad
// requests and leave their output unread until the host would run out of memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "framework/ipc_host.hpp"
#include "framework/log_text.hpp"
#include "runtime/clock.hpp"
#include "runtime/test_support.hpp"
#include "support/utf.hpp"

namespace kelo::framework {
namespace {

using nlohmann::json;
using testing::Client;
using testing::kHelloOk;

constexpr std::string_view kTarget = "framework::ipc";

// A bare IPC host on its own thread with two commands: echo (replies its args) and blob
// (replies a string of args.size bytes).
class HostileClients : public ::testing::Test {
protected:
    void start(IpcLimits limits = {}) {
        HostCallbacks callbacks;
        callbacks.invoke = [this](Invocation&& invocation) {
            const auto& args = std::get<json>(invocation.body);
            if (invocation.cmd == "blob") invocation.reply.resolve(std::string(args.at("size").get<std::size_t>(), 'x'));
            else invocation.reply.resolve(nlohmann::ordered_json::parse(args.dump()));
            ++invoked_;
        };
        auto host = IpcHost::listen(socket_.socket(), std::move(callbacks), limits);
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
        loop_ = std::thread([host = host_.get()] { host->run(); });
    }

    void TearDown() override {
        if (host_) host_->request_stop();
        if (loop_.joinable()) loop_.join();
        host_.reset();
        runtime::set_clock(nullptr);
    }

    // Waits until the loop has handled what was posted to it so far, and what that posted in turn.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            host_->post([done] { done->set_value(); });
            ASSERT_EQ(future.wait_for(testing::kPatience), std::future_status::ready);
        }
    }

    void wait_for_invocations(int n) {
        for (int i = 0; i < 4000 && invoked_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(invoked_, n);
    }

    // The host's log lines that start with `prefix` and end with `suffix`.
    std::vector<std::string> logged(std::string_view prefix, std::string_view suffix = {}) {
        std::vector<std::string> found;
        for (const auto& line : logs_->lines()) {
            if (line.target == kTarget && line.message.starts_with(prefix) && line.message.ends_with(suffix))
                found.push_back(line.message);
        }
        return found;
    }

    // Lines are handled in order: once this echo is answered, every line before it has been.
    static void round_trip(Client& client) {
        client.request("settle", "echo");
        EXPECT_EQ(client.next(), (json{{"id", "settle"}, {"ok", json::object()}}));
    }

    runtime::testing::ScopedRecordingLogger logs_;
    testing::TempSocket socket_;
    std::unique_ptr<IpcHost> host_;
    std::thread loop_;
    std::atomic<int> invoked_{0};
};

TEST_F(HostileClients, TextFromAClientCannotForgeOrFloodALogLine) {
    start();
    const std::string long_key(100'000, 'k');
    const std::string long_message = "invalid request: unknown field `" + long_key + "`";
    struct Case {
        std::string name;
        std::string line;    // one request line, "\n" excluded
        std::string logged;  // what the log line says after "IPC client 1 sent a bad request: "
    };
    const Case cases[] = {
        {"line feed in a key", R"({"id":1,"cmd":"echo","\n2031-01-01T00:00:00Z  INFO kelo_lib: forged":1})",
         R"(invalid request: unknown field `\n2031-01-01T00:00:00Z  INFO kelo_lib: forged`)"},
        {"carriage return, escape and DEL", R"({"id":2,"cmd":"echo","a\r\u001b[2Kb\u007f":1})",
         R"(invalid request: unknown field `a\r\u{1b}[2Kb\u{7f}`)"},
        {"line separator and right-to-left override", "{\"id\":3,\"cmd\":\"echo\",\"x\u2028y\u202ez\":1}",
         R"(invalid request: unknown field `x\u{2028}y\u{202e}z`)"},
        {"a backslash stays readable as itself", R"({"id":4,"cmd":"echo","a\\n":1})",
         R"(invalid request: unknown field `a\\n`)"},
        {"printable UTF-8 is kept", "{\"id\":5,\"cmd\":\"echo\",\"Zahnärztin 歯\":1}",
         "invalid request: unknown field `Zahnärztin 歯`"},
        {"a long key is cut", "{\"id\":6,\"cmd\":\"echo\",\"" + long_key + "\":1}",
         long_message.substr(0, kMaxLoggedClientText) + "… (" + std::to_string(long_message.size() - kMaxLoggedClientText) +
             " more bytes)"},
    };
    // A client of its own for each, so that none runs into the limit on bad-request lines.
    std::uint64_t serial = 0;
    auto log_line_of = [&](const std::string& line) {
        auto tool = Client::tool(socket_.socket());
        ++serial;
        tool.send(line + "\n");
        auto answer = tool.next();
        const auto prefix = fmt::format("IPC client {} sent a bad request: ", serial);
        auto lines = logged(prefix);
        return std::make_pair(answer, lines.empty() ? std::string("(nothing logged)") : lines.back().substr(prefix.size()));
    };
    for (const auto& c : cases) {
        auto [answer, log_line] = log_line_of(c.line);
        // The reply carries the text as it was; only the log escapes it.
        std::string key;
        const json request = json::parse(c.line);
        for (const auto& item : request.items()) {
            if (item.key() != "id" && item.key() != "cmd") key = item.key();
        }
        EXPECT_EQ(answer["err"], "invalid request: unknown field `" + key + "`") << c.name;
        EXPECT_EQ(log_line, c.logged) << c.name;
    }

    // Bytes that are not UTF-8 reach the log as escapes, from the JSON reader's own message.
    auto [answer, invalid] = log_line_of("{\"id\":7,\"cmd\":\"echo\",\"args\":{\"\xff\xc3(\":1}}");
    ASSERT_TRUE(answer.contains("err"));
    EXPECT_TRUE(support::is_valid_utf8(invalid)) << invalid;
    EXPECT_NE(invalid.find("\\x{ff}"), std::string::npos) << invalid;

    // A hello is escaped the same way.
    auto forger = ipc::LineClient::connect(socket_.socket());
    ASSERT_TRUE(forger);
    ASSERT_TRUE(forger->send(R"({"hello":"tool","\r\n2031-01-01T00:00:00Z  INFO kelo_lib: forged":1})" "\n"));
    auto refusal = forger->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    ASSERT_TRUE(refusal && *refusal);
    EXPECT_EQ(json::parse(**refusal)["err"], "invalid hello: unknown field `\r\n2031-01-01T00:00:00Z  INFO kelo_lib: forged`");
    const auto refused = fmt::format("Refusing IPC client {}: ", serial + 1);
    EXPECT_EQ(logged(refused),
              std::vector<std::string>{
                  refused + R"(invalid hello: unknown field `\r\n2031-01-01T00:00:00Z  INFO kelo_lib: forged`)"});
}

TEST_F(HostileClients, BadRequestsAreAllAnsweredButOnlyAFewLogged) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::set_clock(clock);
    start();
    auto tool = Client::tool(socket_.socket());
    auto flood = [&](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) text += "{}\n";
        tool.send(text);
        for (int i = 0; i < lines; ++i) ASSERT_EQ(tool.next(), (json{{"err", "invalid request: missing id"}}));
        round_trip(tool);
    };
    const std::string in_full = "IPC client 1 sent a bad request: invalid request: missing id";
    auto summaries = [&] { return logged("IPC client 1 sent ", " more bad requests (not logged)"); };

    flood(100);  // five in full, the rest counted
    EXPECT_EQ(logged(in_full).size(), 5u);
    clock->advance(std::chrono::milliseconds(500));
    flood(100);  // still within the second that began with the first one left out
    EXPECT_EQ(logged(in_full).size(), 5u);
    EXPECT_TRUE(summaries().empty());
    clock->advance(std::chrono::milliseconds(500));
    flood(100);  // a second has passed: one summary, with the count so far
    EXPECT_EQ(summaries(), std::vector<std::string>{"IPC client 1 sent 196 more bad requests (not logged)"});

    // A quiet spell gives the burst back, after the summary of what was left out before it.
    clock->advance(std::chrono::seconds(2));
    flood(7);
    EXPECT_EQ(summaries(), (std::vector<std::string>{"IPC client 1 sent 196 more bad requests (not logged)",
                                                         "IPC client 1 sent 99 more bad requests (not logged)"}));
    EXPECT_EQ(logged(in_full).size(), 10u);

    // What is left out when the client goes is summed up then.
    tool.raw().shutdown_write();
    EXPECT_TRUE(tool.closed_by_host());
    for (int i = 0; i < 4000 && summaries().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(summaries().back(), "IPC client 1 sent 2 more bad requests (not logged)");
}

TEST_F(HostileClients, TheClientWithTheMostUnreadOutputIsDroppedFirst) {
    constexpr std::size_t kMiB = 1024 * 1024;
    IpcLimits limits;
    limits.max_unread_bytes_per_client = 64 * kMiB;
    limits.max_unread_bytes_total = 4 * kMiB;
    start(limits);
    // Replies far larger than a socket buffer: none of them is written while its client sleeps.
    auto hog = Client::tool(socket_.socket());
    auto tipper = Client::tool(socket_.socket());
    auto reader = Client::tool(socket_.socket());
    for (int id = 1; id <= 3; ++id) hog.request(id, "blob", {{"size", kMiB}});
    ASSERT_NO_FATAL_FAILURE(wait_for_invocations(3));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(logged("Dropping IPC client").empty());  // 3 MiB unread fit

    // The tipper's 2 MiB pass the total, but the hog leaves the most unread.
    tipper.request(1, "blob", {{"size", 2 * kMiB}});
    EXPECT_TRUE(hog.closed_by_host());
    auto answer = tipper.next();
    ASSERT_TRUE(answer.contains("ok"));
    EXPECT_EQ(answer["ok"].get<std::string>().size(), 2 * kMiB);
    round_trip(reader);

    auto dropped = logged("Dropping IPC client");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(dropped[0].starts_with("Dropping IPC client 1: all clients leave ")) << dropped[0];
    const auto hog_reply = ipc::reply_line(1, ReplyValue{true, std::string(kMiB, 'x')}).size();
    EXPECT_TRUE(dropped[0].ends_with(", and it leaves the most (" + std::to_string(3 * hog_reply) + " bytes)")) << dropped[0];
}

}  // namespace
}  // namespace kelo::framework
