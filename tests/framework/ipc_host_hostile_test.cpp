// Clients of our own user that mean harm: they forge log lines, flood the log with bad
// requests and leave their output unread until the host would run out of memory.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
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

// A bare IPC host on its own thread with one window, "main", and two commands: echo (replies
// its args) and blob (replies a string of args.size bytes).
class HostileClients : public ::testing::Test {
protected:
    void start(IpcLimits limits = {}) {
        HostCallbacks callbacks;
        callbacks.attach_webview = [](const std::string& label) -> support::Result<std::uint64_t, std::string> {
            if (label == "main") return std::uint64_t{1};
            return support::err(std::string("window not found"));
        };
        callbacks.webview_gone = [this](std::uint64_t) { ++webviews_gone_; };
        callbacks.invoke = [this](Invocation&& invocation) {
            if (invocation.cmd == "hold") {
                // Kept unanswered, its request document and all, until release_held().
                std::lock_guard lock(held_mutex_);
                held_.push_back(std::move(invocation));
                ++invoked_;
                return;
            }
            const auto& args = std::get<json>(invocation.body);
            if (invocation.cmd == "blob") invocation.reply.resolve(std::string(args.at("size").get<std::size_t>(), 'x'));
            else invocation.reply.resolve(nlohmann::ordered_json::parse(args.dump()));
            ++invoked_;
        };
        auto host = framework::IpcHost::listen(socket_.socket(), std::move(callbacks), limits);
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

    void release_held() {
        std::vector<Invocation> held;
        {
            std::lock_guard lock(held_mutex_);
            held.swap(held_);
        }
        for (auto& invocation : held) invocation.reply.resolve("released");
    }

    std::mutex held_mutex_;
    std::vector<Invocation> held_;
    runtime::testing::ScopedRecordingLogger logs_;
    testing::TempSocket socket_;
    std::unique_ptr<framework::IpcHost> host_;
    std::thread loop_;
    std::atomic<int> invoked_{0};
    std::atomic<int> webviews_gone_{0};
};

constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(HostileClients, TextFromAClientCannotForgeOrFloodALogLine) {
    start();
    // A key is quoted up to support::kMaxQuotedValueBytes (256 bytes), in the reply and the log.
    const std::string long_key(100'000, 'k');
    const std::string long_refusal = "invalid request: unknown field `" + std::string(256, 'k') + "`… (100000 bytes in all)";
    // 256 escape characters are quoted whole, and take six bytes each in the log: the log line is
    // cut after 80 of them, with the 177 bytes of the text left (176 of them and the backtick).
    std::string escapes;  // as the request line writes them
    for (int i = 0; i < 256; ++i) escapes += "\\u001b";
    std::string logged_escapes = "invalid request: unknown field `";
    for (int i = 0; i < 80; ++i) logged_escapes += "\\u{1b}";
    logged_escapes += "… (177 more bytes)";
    struct Case {
        std::string name;
        std::string line;    // one request line, "\n" excluded
        std::string logged;  // what the log line says after "IPC client 1 sent a bad request: "
        std::string reply;   // the reply's text when it is not the whole key
    };
    const Case cases[] = {
        {"line feed in a key", R"({"id":1,"cmd":"echo","\n2031-01-01T00:00:00Z  INFO kelo_lib: forged":1})",
         R"(invalid request: unknown field `\n2031-01-01T00:00:00Z  INFO kelo_lib: forged`)", ""},
        {"carriage return, escape and DEL", R"({"id":2,"cmd":"echo","a\r\u001b[2Kb\u007f":1})",
         R"(invalid request: unknown field `a\r\u{1b}[2Kb\u{7f}`)", ""},
        {"line separator and right-to-left override", "{\"id\":3,\"cmd\":\"echo\",\"x\u2028y\u202ez\":1}",
         R"(invalid request: unknown field `x\u{2028}y\u{202e}z`)", ""},
        {"a backslash stays readable as itself", R"({"id":4,"cmd":"echo","a\\n":1})",
         R"(invalid request: unknown field `a\\n`)", ""},
        {"printable UTF-8 is kept", "{\"id\":5,\"cmd\":\"echo\",\"Zahnärztin 歯\":1}",
         "invalid request: unknown field `Zahnärztin 歯`", ""},
        {"a long key is cut in the reply and the log", "{\"id\":6,\"cmd\":\"echo\",\"" + long_key + "\":1}", long_refusal,
         long_refusal},
        {"a long log line is cut", "{\"id\":7,\"cmd\":\"echo\",\"" + escapes + "\":1}", logged_escapes, ""},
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
        EXPECT_EQ(answer["err"], c.reply.empty() ? "invalid request: unknown field `" + key + "`" : c.reply) << c.name;
        EXPECT_EQ(log_line, c.logged) << c.name;
    }

    // Bytes that are not UTF-8 reach the log as escapes, from the JSON reader's own message.
    auto [answer, invalid] = log_line_of("{\"id\":8,\"cmd\":\"echo\",\"args\":{\"\xff\xc3(\":1}}");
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
    const auto hog_reply = ipc::reply_line(ipc::RequestId(1), ReplyValue{true, std::string(kMiB, 'x')}).size();
    EXPECT_TRUE(dropped[0].ends_with(", and it leaves the most (" + std::to_string(3 * hog_reply) + " bytes)")) << dropped[0];
}

}  // namespace
}  // namespace kelo::framework

namespace kelo::framework {
namespace {

using nlohmann::json;
using testing::Client;
using testing::kHelloOk;

TEST_F(HostileClients, AReplyOrEventTooLargeForOneClientNeverCostsItsConnection) {
    IpcLimits limits;
    limits.max_unread_bytes_per_client = kMiB;
    start(limits);
    auto main_view = Client::webview(socket_.socket(), "main");
    ASSERT_EQ(main_view.hello_answer, kHelloOk);

    main_view.request(18, "blob", {{"size", 2 * kMiB}});
    const std::size_t reply_size = ipc::reply_line(ipc::RequestId(18), ReplyValue{true, std::string(2 * kMiB, 'x')}).size();
    EXPECT_EQ(main_view.next(),
              (json{{"id", 18}, {"err", fmt::format("reply too large: {} bytes, more than the 1 MiB a client may have unread", reply_size)}}));

    // One that fits alone but not beside what the client has yet to read is refused the same way.
    // Nothing is read until both are answered: a client reading while the host writes may take
    // the first reply whole before the second is answered.
    main_view.request(19, "blob", {{"size", 900 * 1024}});
    main_view.request(20, "blob", {{"size", 900 * 1024}});
    ASSERT_NO_FATAL_FAILURE(wait_for_invocations(3));
    ASSERT_NO_FATAL_FAILURE(settle());
    const std::size_t first_size = ipc::reply_line(ipc::RequestId(19), ReplyValue{true, std::string(900 * 1024, 'x')}).size();
    EXPECT_EQ(main_view.next()["id"], 19);
    EXPECT_EQ(main_view.next(),
              (json{{"id", 20},
                    {"err", fmt::format("reply too large: {} bytes, with {} bytes already unread, more than the 1 MiB a client "
                                        "may have unread",
                                        first_size, first_size)}}));

    // An event of that size is left out for the client, which keeps its connection and its window.
    host_->broadcast(ipc::event_line("big", std::string(2 * kMiB, 'e')));
    host_->broadcast(ipc::event_line("small", 1));
    EXPECT_EQ(main_view.next(), (json{{"event", "small"}, {"payload", 1}}));
    round_trip(main_view);
    EXPECT_EQ(webviews_gone_, 0);
    ASSERT_EQ(logged("Leaving out a line of ").size(), 1u);
}

TEST_F(HostileClients, TheClientWithTheLargestUnfinishedLineIsDroppedFirst) {
    IpcLimits limits;
    limits.max_unfinished_input_bytes_total = 5 * kMiB;
    start(limits);
    auto hog = Client::tool(socket_.socket());
    auto tipper = Client::tool(socket_.socket());
    const std::string head = R"({"id":1,"cmd":"echo","args":{"p":")";
    // A buffer grows in powers of two: 3 MiB are held in 4, and the tipper's line passes 1 MiB
    // into a buffer of 2: 6 MiB in all.
    hog.send(head + std::string(3 * kMiB, 'h'));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(logged("Dropping IPC client").empty());
    const std::string padding(3 * kMiB / 2, 't');
    tipper.send(head + padding);
    EXPECT_TRUE(hog.closed_by_host());
    tipper.send("\"}}\n");
    EXPECT_EQ(tipper.next(), (json{{"id", 1}, {"ok", {{"p", padding}}}}));
    EXPECT_EQ(logged("Dropping IPC client"),
              std::vector<std::string>{fmt::format("Dropping IPC client 1: all clients hold {} bytes of unfinished lines, "
                                                   "and its line is the largest ({} bytes)",
                                                   6 * kMiB, 4 * kMiB)});
}

TEST_F(HostileClients, ClientsThatSayNoHelloOrEndNoLineInTimeAreClosed) {
    IpcLimits limits;
    limits.hello_timeout = std::chrono::milliseconds(200);
    limits.line_timeout = std::chrono::milliseconds(300);
    start(limits);
    auto silent = ipc::LineClient::connect(socket_.socket());
    ASSERT_TRUE(silent);
    auto idle = Client::tool(socket_.socket());        // says hello, then nothing: it stays
    auto dripping = Client::tool(socket_.socket());    // begins a line and never ends it
    dripping.send(R"({"id":1,"cmd":"ec)");
    auto late = silent->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);  // closed without a word
    EXPECT_TRUE(dripping.closed_by_host());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    round_trip(idle);
    EXPECT_EQ(logged("Closing IPC client"),
              (std::vector<std::string>{"Closing IPC client 1: it has not said hello within 200 ms",
                                        "Closing IPC client 3: it has not ended a line within 300 ms"}));
}

TEST_F(HostileClients, ClientsAreCappedAndThoseWithoutHelloGiveWayToNewOnes) {
    IpcLimits limits;
    limits.max_clients = 4;
    limits.max_clients_before_hello = 2;
    start(limits);
    std::vector<ipc::LineClient> waiting;
    for (int i = 0; i < 3; ++i) {
        auto raw = ipc::LineClient::connect(socket_.socket());
        ASSERT_TRUE(raw);
        waiting.push_back(std::move(*raw));
        ASSERT_NO_FATAL_FAILURE(settle());
    }
    // The third without a hello closed the first.
    auto closed = [](ipc::LineClient& raw) {
        auto line = raw.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
        return line && !*line;
    };
    EXPECT_TRUE(closed(waiting[0]));
    // Tools take the places of those still waiting, the longest-waiting first.
    std::vector<Client> tools;
    for (int i = 0; i < 4; ++i) {
        tools.push_back(Client::tool(socket_.socket()));
        EXPECT_EQ(tools.back().hello_answer, kHelloOk);
    }
    EXPECT_TRUE(closed(waiting[1]));
    EXPECT_TRUE(closed(waiting[2]));
    // Four are connected, all with a hello: the next is told why it cannot be one more.
    // The refusal is written at once and the connection closed, so the hello may find it
    // closed already: only the answer counts.
    auto refused = ipc::LineClient::connect(socket_.socket());
    ASSERT_TRUE(refused);
    ipc::Hello hello;
    hello.kind = ipc::Hello::Kind::Tool;
    (void)refused->send(ipc::hello_line(hello));
    auto answer = refused->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(json::parse(**answer, nullptr, false), (json{{"err", "too many IPC clients"}}));
    EXPECT_EQ(logged("Refusing IPC client"), std::vector<std::string>{"Refusing IPC client 8: 4 clients are connected already"});
    EXPECT_EQ(logged("Closing IPC client"),
              (std::vector<std::string>{"Closing IPC client 1: it has not said hello, and 2 clients have not said hello",
                                        "Closing IPC client 2: it has not said hello, and 2 clients have not said hello",
                                        "Closing IPC client 3: it has not said hello, and 4 clients are connected"}));
    for (auto& tool : tools) round_trip(tool);
}

// Many idle connections, as a client that wants to lock everyone out opens them: a new client is
// still answered at once, and the host keeps its descriptors for its own files.
TEST_F(HostileClients, ElevenHundredIdleConnectionsLockNobodyOut) {
    constexpr int kIdle = 1100;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2 * kIdle + 64) GTEST_SKIP() << "needs 2,300 descriptors";
    rlimit raised = before;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    start();
    std::vector<ipc::LineClient> idle;
    for (int i = 0; i < kIdle; ++i) {
        auto raw = ipc::LineClient::connect(socket_.socket());
        ASSERT_TRUE(raw) << i << ": " << raw.error().message;
        idle.push_back(std::move(*raw));
    }
    auto tool = Client::tool(socket_.socket());
    EXPECT_EQ(tool.hello_answer, kHelloOk);
    round_trip(tool);
    // The host holds no more than the clients allowed to wait for their hello.
    std::size_t open_at_host = 0;
    for (auto& raw : idle) {
        pollfd p{raw.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++open_at_host;
    }
    EXPECT_LE(open_at_host, kMaxClientsBeforeHello);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kelo::framework

namespace kelo::framework {
namespace {

// Churning connections, each with one bad hello: what they get into the log is bounded over all
// of them, and what is left out is summed up.
TEST_F(HostileClients, WhatAllClientsTogetherGetIntoTheLogIsBounded) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::set_clock(clock);
    start();
    constexpr int kChurned = 400;
    const std::string bad_hello = R"({"hello":"tool",")" + std::string(600, 'k') + "\":1}\n";
    auto churn = [&] {
        auto raw = ipc::LineClient::connect(socket_.socket());
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->send(bad_hello));
        auto answer = raw->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
        ASSERT_TRUE(answer && *answer);
    };
    for (int i = 0; i < kChurned; ++i) ASSERT_NO_FATAL_FAILURE(churn());

    auto refusals = logged("Refusing IPC client ");
    std::size_t bytes = 0;
    for (const auto& line : refusals) bytes += line.size();
    EXPECT_LE(bytes, kClientLogBurstBytes);
    EXPECT_GT(refusals.size(), 0u);
    // What was left out is summed up once a second, the last time a second after the clients
    // have gone quiet.
    auto left_out = [&] {
        std::size_t lines = 0;
        for (const auto& summary : logged("IPC clients caused ", " bytes) that were not logged")) {
            lines += std::stoul(summary.substr(std::string_view("IPC clients caused ").size()));
        }
        return lines;
    };
    for (int i = 0; i < 4000 && left_out() + refusals.size() < kChurned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(left_out() + refusals.size(), static_cast<std::size_t>(kChurned));

    // The budget fills again at its rate.
    clock->advance(std::chrono::seconds(1));
    ASSERT_NO_FATAL_FAILURE(churn());
    EXPECT_EQ(logged("Refusing IPC client ").size(), refusals.size() + 1);
}

// A line of a million numbers takes the JSON reader a while: long enough that every other client
// is answered first, unless its parse holds up the loop.
TEST_F(HostileClients, ALongLineHoldsUpNoOtherClient) {
    start();
    auto heavy = Client::tool(socket_.socket());
    auto other = Client::tool(socket_.socket());
    std::string line = R"({"id":"heavy","cmd":"blob","args":{"size":2,"pad":[)";
    constexpr std::size_t kNumbers = 1'000'000;
    line.reserve(2 * kNumbers + 64);
    for (std::size_t i = 0; i < kNumbers; ++i) line += "7,";
    line.back() = ']';
    line += "}}\n";
    heavy.send(line);
    for (int i = 0; i < 20; ++i) round_trip(other);
    EXPECT_FALSE(heavy.raw().read_line(std::chrono::milliseconds(5))) << "the long line was answered before the other client";
    EXPECT_EQ(heavy.next(), (json{{"id", "heavy"}, {"ok", "xx"}}));
}

// Complete requests kept by a command that has not decoded them count until it lets them go, with
// what they take once parsed (a document of small numbers takes many times its text): past the
// limit, a client with a line in hand is no longer read (it is not dropped), while the others go on.
TEST_F(HostileClients, PastTheRequestBytesInHandTheHostStopsReadingRatherThanDropping) {
    IpcLimits limits;
    limits.max_request_bytes_in_hand = kMiB;
    start(limits);
    std::string zeros;
    for (int i = 0; i < 100'000; ++i) zeros += "0,";
    zeros.back() = ']';
    struct Case {
        const char* name;
        std::string held_args;  // of the request the command keeps
        std::size_t blocked_bytes;
    };
    const Case cases[] = {
        {"its text", R"({"p":")" + std::string(700 * 1024, 'p') + "\"}", 700 * 1024},
        // 200 KiB of text, 1.6 MB and more once parsed: both texts together would fit.
        {"its document", R"({"n":[)" + zeros + "}", 300 * 1024},
    };
    for (const auto& c : cases) {
        auto holder = Client::tool(socket_.socket());
        auto blocked = Client::tool(socket_.socket());
        auto bystander = Client::tool(socket_.socket());
        const int invoked_before = invoked_;
        holder.send(R"({"id":1,"cmd":"hold","args":)" + c.held_args + "}\n");
        wait_for_invocations(invoked_before + 1);
        const std::string padding(c.blocked_bytes, 'p');
        std::thread sender([&] { blocked.send(R"({"id":2,"cmd":"echo","args":{"p":")" + padding + "\"}}\n"); });
        round_trip(bystander);
        // The blocked line is not read to its end: no answer comes while the hold lasts.
        EXPECT_FALSE(blocked.raw().read_line(std::chrono::milliseconds(300))) << c.name;
        round_trip(bystander);
        EXPECT_EQ(invoked_, invoked_before + 3) << c.name;  // the hold and the bystander's two echoes
        release_held();
        EXPECT_EQ(holder.next(), (json{{"id", 1}, {"ok", "released"}})) << c.name;
        EXPECT_EQ(blocked.next(), (json{{"id", 2}, {"ok", {{"p", padding}}}})) << c.name;
        sender.join();
    }
    EXPECT_TRUE(logged("Dropping IPC client").empty());
    EXPECT_TRUE(logged("Closing IPC client").empty());
}

// Over the limit with unfinished lines only, the largest goes on, so that the lines end one by one.
TEST_F(HostileClients, UnfinishedLinesAloneOverTheLimitStillEnd) {
    IpcLimits limits;
    limits.max_request_bytes_in_hand = kMiB;
    start(limits);
    std::vector<Client> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(Client::tool(socket_.socket()));
    const std::string padding(700 * 1024, 'u');
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] { clients[i].send(fmt::format(R"({{"id":{},"cmd":"echo","args":{{"p":"{}"}}}})", i, padding) + "\n"); });
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i].next(), (json{{"id", i}, {"ok", {{"p", padding}}}}));
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(logged("Dropping IPC client").empty());
}

// Idle clients whose unfinished lines hold more than the limit on request text in hand (under the
// one on unfinished lines, at which they would be shed) hold up no other client's complete line.
TEST_F(HostileClients, IdleUnfinishedLinesHoldUpNoOtherClientsLine) {
    // Held up, the line would wait for the idle clients' time-out: longer than any patience.
    IpcLimits limits;
    limits.line_timeout = std::chrono::minutes(10);
    start(limits);
    constexpr int kIdle = 6;
    std::vector<Client> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(Client::tool(socket_.socket()));
    const std::string head = R"({"id":1,"cmd":"echo","args":{"p":")";
    const std::string unfinished = head + std::string(8 * kMiB + 1 - head.size(), 'i');
    for (auto& client : idle) client.send(unfinished);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_GT(kIdle * 16 * kMiB, kMaxRequestBytesInHand);  // each held in a buffer of 16 MiB
    auto sender = Client::tool(socket_.socket());
    const std::string padding(kMiB, 'p');
    [[maybe_unused]] const auto sent = std::chrono::steady_clock::now();
    sender.send(R"({"id":2,"cmd":"echo","args":{"p":")" + padding + "\"}}\n");
    EXPECT_EQ(sender.next(), (json{{"id", 2}, {"ok", {{"p", padding}}}}));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers reading the answer alone can take longer; the patience bounds it there.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
#endif
    EXPECT_TRUE(logged("Dropping IPC client").empty());
    EXPECT_TRUE(logged("Closing IPC client").empty());
}

// The hello arrives in time, but in the same turn of the loop as the expiry of its deadline,
// whose handler is queued already: the client is greeted, not closed.
TEST_F(HostileClients, ADeadlineMetInTheTurnItExpiresClosesNobody) {
    IpcLimits limits;
    limits.hello_timeout = std::chrono::milliseconds(100);
    start(limits);
    auto raw = ipc::LineClient::connect(socket_.socket());
    ASSERT_TRUE(raw);
    ASSERT_NO_FATAL_FAILURE(settle());  // accepted: its deadline runs
    host_->post([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    ipc::Hello hello;
    ASSERT_TRUE(raw->send(ipc::hello_line(hello)));
    auto answer = raw->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(json::parse(**answer), kHelloOk);
    ASSERT_TRUE(raw->send(R"({"id":1,"cmd":"echo","args":{}})" "\n"));
    auto reply = raw->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    ASSERT_TRUE(reply && *reply) << "closed";
    EXPECT_EQ(json::parse(**reply), (json{{"id", 1}, {"ok", json::object()}}));
    EXPECT_TRUE(logged("Closing IPC client").empty());
}

}  // namespace
}  // namespace kelo::framework
