/*
 * Runs a real app behind its Unix socket and checks what clients see: the answer lines to their
 * requests, the events sent to them, and when the host closes on them. The fixture builds an app
 * with two windows, gives it a loop, and sends every command through one handler. Replies that the
 * hold command puts aside are kept under a mutex and answered later from a thread the fixture
 * owns, which lets a test set a late answer against a disconnect, a half close or other traffic.
 * Since a client's lines are handled in order, an answered echo proves that its earlier lines have
 * been dispatched.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "framework/builder.hpp"
#include "framework/ipc_host.hpp"

namespace kelo::framework {
namespace {

using nlohmann::json;
using testing::Client;
using testing::kHelloOk;

// An app with windows "main" and "progress-overlay" and a handler with a few commands:
// echo (replies its args), size (a bytes body), fail, hold (keeps the reply for the test to
// answer from another thread); every other name is unknown.
class IpcHost : public ::testing::Test {
protected:
    // The handler captures this fixture, so it must not be called once the fixture's members are
    // gone; TearDown ends the loop before that. A failed build returns here with app_ and loop_
    // still empty.
    void SetUp() override {
        auto built = Builder()
                         .invoke_handler([this](const App&, Invocation&& invocation) { return handle(std::move(invocation)); })
                         .build(testing::context_with({"main", "progress-overlay"}));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(*built);
        loop_.emplace(*app_);
    }
    void TearDown() override {
        // The answering threads go first: none may still be resolving a reply while the loop is
        // taken down, and a std::thread destroyed unjoined would end the process.
        for (auto& t : threads_) t.join();
        loop_.reset();
    }

    // Returns true for a command it knows, even when the answer is still owed, as with hold. False
    // is what makes the host answer "Command Echo not found" for a name that differs only in case.
    bool handle(Invocation&& invocation) {
        if (invocation.cmd == "echo") {
            // Goes through text to turn the json body into an ordered_json. The keys come out in
            // json's sorted order, which the tests do not notice because they compare parsed
            // values. A bytes body would make std::get throw, so echo is sent with args or with
            // nothing.
            invocation.reply.resolve(nlohmann::ordered_json::parse(std::get<json>(invocation.body).dump()));
        } else if (invocation.cmd == "size") {
            const auto& bytes = std::get<Bytes>(invocation.body);
            // An empty body gives first as -1, which no byte can be, and bytes[0] is read only
            // when there is one. The bytes 00 01 02 give size 3 and first 0.
            invocation.reply.resolve({{"size", bytes.size()}, {"first", bytes.empty() ? -1 : bytes[0]}});
        } else if (invocation.cmd == "fail") {
            invocation.reply.reject("boom");
        } else if (invocation.cmd == "free_where") {
            // Hands the host something to free as a command hands back its request's arguments.
            struct Probe {
                // Doubles as the mark of the one live probe: a moved-from probe holds null and
                // reports nothing. However often the value is moved on its way, the promise is set
                // once; a second set_value would throw out of a destructor.
                std::promise<bool>* freed_here;
                // Taken where the probe is made, on the thread running the command. A move copies
                // it rather than asking again, so the comparison stays with the dispatching thread
                // even if another thread does the moving.
                std::thread::id dispatcher = std::this_thread::get_id();
                explicit Probe(std::promise<bool>* promise) : freed_here(promise) {}
                Probe(Probe&& other) noexcept : freed_here(std::exchange(other.freed_here, nullptr)), dispatcher(other.dispatcher) {}
                ~Probe() {
                    if (freed_here) freed_here->set_value(std::this_thread::get_id() == dispatcher);
                }
            };
            app().free_off_loop(Probe(&freed_here_));
            invocation.reply.resolve(nullptr);
        } else if (invocation.cmd == "hold") {
            std::lock_guard lock(mutex_);
            // Keeps the request open: it counts as handled, but its client hears nothing until a
            // test resolves this reply.
            held_.push_back(invocation.reply);
        } else {
            return false;
        }
        return true;
    }

    // Answers the held replies from a thread of their own.
    void answer_held_from_another_thread(const std::string& text) {
        // The replies are taken out under the lock and resolved outside it, so a hold command
        // arriving meanwhile does not wait for the answers. The swap also empties held_, so a
        // second call cannot answer the same request again.
        std::vector<Reply> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        // Captures by value because the local list and the caller's text may be gone before the
        // thread runs. The thread stays in threads_ until TearDown joins it.
        threads_.emplace_back([held, text] {
            for (const auto& reply : held) reply.resolve(text);
        });
    }
    // Counts the replies not yet taken for answering. It needs the lock because the handler adds
    // to the list while the test body reads it.
    std::size_t held_count() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    const App& app() { return *app_; }

    // Lines are handled in order: once this echo is answered, everything sent before it has
    // been dispatched.
    static void round_trip(Client& client) {
        // Works only for a client with no other answer on its way, since the very next line must
        // be this one. After a hold that is so: the hold stays silent and the echo, sent without
        // args, gives an empty object.
        client.request("settle", "echo");
        EXPECT_EQ(client.next(), (json{{"id", "settle"}, {"ok", json::object()}}));
    }

    // The first member, so it exists before SetUp builds the app and is destroyed after everything
    // declared below it.
    testing::TempSocket socket_;
    std::optional<App> app_;
    std::optional<testing::LoopThread> loop_;
    std::mutex mutex_;
    std::vector<Reply> held_;
    std::vector<std::thread> threads_;
    std::promise<bool> freed_here_;  // set by free_where
};

// Each answer is read before the next request is sent, so a mismatch points at one request. Ids
// come back in the JSON type they were sent in, number or string, and a line may end in a bare
// newline or in a carriage return and newline.
TEST_F(IpcHost, AnswersEachRequestByItsId) {
    auto tool = Client::tool(socket_.socket());
    ASSERT_EQ(tool.hello_answer, kHelloOk);

    tool.request(1, "echo", {{"patientId", "p-1"}, {"limit", 3}});
    EXPECT_EQ(tool.next(), (json{{"id", 1}, {"ok", {{"patientId", "p-1"}, {"limit", 3}}}}));
    tool.request("call-2", "fail");
    EXPECT_EQ(tool.next(), (json{{"id", "call-2"}, {"err", "boom"}}));
    tool.request(3, "Echo");
    EXPECT_EQ(tool.next(), (json{{"id", 3}, {"err", "Command Echo not found"}}));
    // A name of a megabyte is named by its first 256 bytes.
    tool.request(31, std::string(1 << 20, 'E'));
    EXPECT_EQ(tool.next(), (json{{"id", 31}, {"err", "Command " + std::string(256, 'E') + "… (1048576 bytes in all) not found"}}));
    // AAEC is base64 for the bytes 00 01 02, hence size 3 and first 0.
    tool.send(R"({"id":4,"cmd":"size","bytes":"AAEC"})" "\n");
    EXPECT_EQ(tool.next(), (json{{"id", 4}, {"ok", {{"size", 3}, {"first", 0}}}}));
    tool.send(R"({"id":5,"cmd":"echo"})" "\r\n");  // no args: an empty object
    EXPECT_EQ(tool.next(), (json{{"id", 5}, {"ok", json::object()}}));
}

TEST_F(IpcHost, RepliesFromOtherThreadsArriveWhenTheyAreGiven) {
    auto tool = Client::tool(socket_.socket());
    tool.request(1, "hold");
    tool.request(2, "echo", {{"n", 2}});
    // Request 2 is answered before request 1: answers leave in the order they are given, and the
    // id is what ties each to its request.
    EXPECT_EQ(tool.next(), (json{{"id", 2}, {"ok", {{"n", 2}}}}));
    // No wait is needed, because the answered echo was sent after the hold and so was dispatched
    // after it.
    ASSERT_EQ(held_count(), 1u);
    answer_held_from_another_thread("late");
    EXPECT_EQ(tool.next(), (json{{"id", 1}, {"ok", "late"}}));
}

TEST_F(IpcHost, BadLinesAreAnsweredAndTheConnectionStaysUsable) {
    auto tool = Client::tool(socket_.socket());
    struct Case {
        std::string line;
        json id;  // null: the answer carries no id
    };
    const Case cases[] = {
        {"this is not json", nullptr},
        {"{\"id\":1,\"cmd\":\"echo\",\"args\":{\"s\":\"\xc3\x28\"}}", 1},  // not UTF-8, after the id
        {"{\"cmd\":\"echo\",\"args\":{\"s\":\"\xc3\x28\"},\"id\":2}", nullptr},  // before it
        {R"({"id":7})", 7},
        {R"({"id":8,"cmd":"echo","args":{},"priority":1})", 8},
        {R"({"id":9,"cmd":"size","bytes":"%%%%"})", 9},
        {R"({"id":11,"cmd":"echo","cmd":"hold"})", 11},  // runs neither
        {R"({"id":12,"cmd":"hold","args":{},"args":{"n":1}})", 12},
        {R"({"id":13,"cmd":"size","bytes":"AA==","bytes":"AQ=="})", 13},  // runs nothing either
    };
    // Each bad line must give exactly one answer; an extra or a lacking one would put all later
    // rows out of step with their ids.
    for (const auto& c : cases) {
        tool.send(c.line + "\n");
        auto answer = tool.next();
        ASSERT_TRUE(answer.contains("err")) << c.line << " -> " << answer;
        // An answer without an id is compared as null, which is how the table marks those rows.
        EXPECT_EQ(answer.contains("id") ? answer["id"] : json(nullptr), c.id) << c.line;
    }
    tool.request(10, "echo");
    EXPECT_EQ(tool.next(), (json{{"id", 10}, {"ok", json::object()}}));
    // Rows 11 and 12 both name hold, so running either of them would have left a reply here.
    EXPECT_EQ(held_count(), 0u);
}

// A request short enough to be parsed on the loop is freed there: handing it to a parse thread
// costs more than the free. A longer one's document goes to the parse threads.
TEST_F(IpcHost, ASmallRequestIsFreedWhereItIsDispatchedAndALargeOneOffTheLoop) {
    auto tool = Client::tool(socket_.socket());
    for (const bool large : {false, true}) {
        // A promise can be set once, so each round gets a fresh one. It is replaced before the
        // request is sent, while no probe points at it.
        freed_here_ = std::promise<bool>();
        auto freed_here = freed_here_.get_future();
        // The padding alone is as long as the limit, so with the text around it the large line is
        // surely past it. The small round has no padding.
        const std::string pad(large ? kMaxLineBytesParsedOnLoop : 0, 'p');
        tool.send(R"({"id":1,"cmd":"free_where","args":{"pad":")" + pad + "\"}}\n");
        EXPECT_EQ(tool.next(), (json{{"id", 1}, {"ok", nullptr}})) << large;
        // The answer does not say that the probe is gone yet, so the test waits for the destructor
        // to report. The wait is bounded: a probe that is never freed fails the test instead of
        // hanging it.
        ASSERT_EQ(freed_here.wait_for(testing::kPatience), std::future_status::ready) << large;
        EXPECT_EQ(freed_here.get(), !large) << large;
    }
}

TEST_F(IpcHost, ALineOver16MiBClosesOnlyThatClient) {
    auto flooder = Client::tool(socket_.socket());
    auto bystander = Client::tool(socket_.socket());
    // Gives the bystander a request in progress before the flood, so its late answer shows that
    // more than the bare connection survived.
    bystander.request(1, "hold");
    round_trip(bystander);

    // No newline is sent: the limit has to act on a line still being collected, one byte past the
    // maximum.
    flooder.send(std::string(ipc::kMaxLineBytes + 1, 'x'));
    auto answer = flooder.next();
    EXPECT_EQ(answer, (json{{"err", "invalid request: line exceeds 16 MiB"}}));
    EXPECT_TRUE(flooder.closed_by_host());

    answer_held_from_another_thread("still here");
    EXPECT_EQ(bystander.next(), (json{{"id", 1}, {"ok", "still here"}}));
}

TEST_F(IpcHost, ALineOfExactly16MiBIsAccepted) {
    auto tool = Client::tool(socket_.socket());
    std::string head = R"({"id":1,"cmd":"echo","args":{"s":")";
    std::string tail = R"("}})";
    // Head, padding and tail add up to exactly kMaxLineBytes; the newline sent after them does not
    // count towards the limit.
    std::string padding(ipc::kMaxLineBytes - head.size() - tail.size(), 'a');
    tool.send(head + padding + tail + "\n");
    auto answer = tool.next();
    // Only the first 200 bytes are printed on failure, as the answer can be as long as the
    // request.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["ok"]["s"].get<std::string>().size(), padding.size());
}

// The clients live in inner blocks, so leaving a block is what disconnects them.
TEST_F(IpcHost, AWebViewsDisconnectClosesItsWindowAndAToolsClosesNothing) {
    {
        auto tool = Client::tool(socket_.socket());
        ASSERT_EQ(tool.hello_answer, kHelloOk);
    }
    {
        auto overlay = Client::webview(socket_.socket(), "progress-overlay");
        ASSERT_EQ(overlay.hello_answer, kHelloOk);
        ASSERT_TRUE(loop_->sync());
        // Both windows are still there while the overlay is connected, so the tool that left
        // before took none with it.
        EXPECT_EQ(app().window_labels(), (std::vector<std::string>{"main", "progress-overlay"}));
    }
    // Disconnects are seen by the loop in its own time: wait for the window to go.
    for (int i = 0; i < 2000 && app().get_window("progress-overlay"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait gives up after 2000 rounds of 5 ms, about ten seconds, and then this comparison
    // fails.
    EXPECT_EQ(app().window_labels(), std::vector<std::string>{"main"});

    auto main = Client::webview(socket_.socket(), "main");
    ASSERT_EQ(main.hello_answer, kHelloOk);
    // For a web view the end of its sending side is enough to count as gone, while a tool that
    // does the same still gets its replies.
    main.raw().shutdown_write();
    EXPECT_TRUE(loop_->ends());  // the last window went with its web view
}

// The opposite direction of the test above: here the window goes first and the connection follows,
// and the other window stays.
TEST_F(IpcHost, ClosingAWindowEndsItsWebViewsConnection) {
    auto overlay = Client::webview(socket_.socket(), "progress-overlay");
    ASSERT_EQ(overlay.hello_answer, kHelloOk);
    ASSERT_TRUE(app().get_window("progress-overlay")->close());
    EXPECT_TRUE(overlay.closed_by_host());
    EXPECT_TRUE(app().get_window("main"));
}

TEST_F(IpcHost, HellosThatCannotBeMetAreRefused) {
    auto unknown = Client::webview(socket_.socket(), "settings");
    EXPECT_EQ(unknown.hello_answer, (json{{"err", "window not found"}}));
    EXPECT_TRUE(unknown.closed_by_host());

    auto first = Client::webview(socket_.socket(), "main");
    ASSERT_EQ(first.hello_answer, kHelloOk);
    // The first client is still in scope and so still holds the window; the newcomer is the one
    // turned away.
    auto second = Client::webview(socket_.socket(), "main");
    EXPECT_EQ(second.hello_answer, (json{{"err", "a web view is already connected to window `main`"}}));
    EXPECT_TRUE(second.closed_by_host());

    // Uses the plain line client because the test client opens with a hello of its own, and here
    // the first line has to be a request.
    auto rude = ipc::LineClient::connect(socket_.socket());
    ASSERT_TRUE(rude);
    ASSERT_TRUE(rude->send(R"({"id":1,"cmd":"echo"})" "\n"));
    auto line = rude->read_line(std::chrono::milliseconds(20000));
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(json::parse(**line), (json{{"err", "invalid hello: expected a hello line first"}}));

    // No window was touched by any of this.
    EXPECT_EQ(app().window_labels(), (std::vector<std::string>{"main", "progress-overlay"}));
}

// Both clients use id 1, so a reply has to find its way by connection and not by id alone.
TEST_F(IpcHost, AReplyForAGoneClientIsDroppedAndOthersCarryOn) {
    {
        auto leaving = Client::tool(socket_.socket());
        leaving.request(1, "hold");
        // Without this the client could be gone before its hold was dispatched, and there would be
        // no reply left to drop.
        round_trip(leaving);
    }
    auto staying = Client::tool(socket_.socket());
    staying.request(1, "hold");
    round_trip(staying);
    ASSERT_EQ(held_count(), 2u);
    // The gone client's reply was held first and is resolved first, so dropping it must not stop
    // the one after it.
    answer_held_from_another_thread("answer");
    EXPECT_EQ(staying.next(), (json{{"id", 1}, {"ok", "answer"}}));
}

TEST_F(IpcHost, AHalfClosedToolStillGetsItsReplies) {
    auto tool = Client::tool(socket_.socket());
    tool.request(1, "hold");
    tool.request(2, "echo");
    // The host sees the end of input after both lines, with one answer still owed.
    tool.raw().shutdown_write();
    EXPECT_EQ(tool.next(), (json{{"id", 2}, {"ok", json::object()}}));
    for (int i = 0; i < 2000 && held_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    answer_held_from_another_thread("after eof");
    EXPECT_EQ(tool.next(), (json{{"id", 1}, {"ok", "after eof"}}));
    // The connection closes only once the last owed answer is out.
    EXPECT_TRUE(tool.closed_by_host());
}

TEST_F(IpcHost, EventsReachTheirWindowsWebViewAndEveryTool) {
    auto main = Client::webview(socket_.socket(), "main");
    auto overlay = Client::webview(socket_.socket(), "progress-overlay");
    auto tool = Client::tool(socket_.socket());
    ASSERT_TRUE(loop_->sync());

    ASSERT_TRUE(app().emit_to("main", "for-main", nlohmann::ordered_json{{"n", 1}}));
    // A label without a window is no failure: the call succeeds, no web view hears of it, and
    // tools still do.
    ASSERT_TRUE(app().emit_to("no-such-window", "for-nobody", nullptr));
    ASSERT_TRUE(app().emit("for-all", nlohmann::ordered_json{{"n", 2}}));

    json for_main = {{"event", "for-main"}, {"payload", {{"n", 1}}}};
    json for_nobody = {{"event", "for-nobody"}, {"payload", nullptr}};
    json for_all = {{"event", "for-all"}, {"payload", {{"n", 2}}}};
    EXPECT_EQ(main.next(), for_main);
    EXPECT_EQ(main.next(), for_all);
    EXPECT_EQ(overlay.next(), for_all);  // nothing before it
    // The tool sees all three events in the order they were emitted, those aimed at one window
    // included.
    EXPECT_EQ(tool.next(), for_main);
    EXPECT_EQ(tool.next(), for_nobody);
    EXPECT_EQ(tool.next(), for_all);
}

TEST_F(IpcHost, ASlowReaderHoldsUpNobody) {
    auto sleeper = Client::tool(socket_.socket());
    auto awake = Client::tool(socket_.socket());
    ASSERT_TRUE(loop_->sync());
    constexpr int kEvents = 32;
    std::string big(1 << 20, 'z');  // far more than a socket buffer holds
    // 32 events of 1 MiB make 32 MiB for each client. Emitting has to succeed while neither of
    // them is reading, so the host must keep what the sockets cannot take.
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(app().emit("bulk", nlohmann::ordered_json{{"i", i}, {"data", big}}));

    awake.request(1, "echo", {{"x", 1}});
    for (;;) {  // the awake client reads its share of the events, then its reply
        auto line = awake.next();
        // A read that ran out of time is told by this key; stopping here keeps the loop from going
        // round for ever.
        ASSERT_FALSE(line.contains("timeout"));
        if (line.contains("id")) {
            EXPECT_EQ(line, (json{{"id", 1}, {"ok", {{"x", 1}}}}));
            break;
        }
    }
    for (int i = 0; i < kEvents; ++i) {  // the sleeper finally reads: nothing was lost
        auto line = sleeper.next();
        // The numbers must run from 0 to 31 without a gap, which shows order as well as
        // completeness.
        ASSERT_EQ(line["payload"]["i"], i);
    }
}

TEST_F(IpcHost, APeerOfAnotherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Let the other user reach the socket; the peer check is what must stop it.
    std::filesystem::permissions(socket_.folder(), std::filesystem::perms::all);
    std::filesystem::permissions(socket_.socket(), std::filesystem::perms::all);
    // The child shares the parent's open files and copied state, so each path in it ends in _exit:
    // no destructor or test teardown may run a second time there.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Exit code 3 means the switch failed, 2 that the connection did, and 1 that the host
        // answered or stayed open.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // A bare socket: our own client would not talk to a host of another user.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.socket().c_str(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
        // A well-formed hello, so that a refusal can only come from who is asking.
        const std::string_view hello = R"({"hello":"tool"})" "\n";
        (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        char byte = 0;
        // The host closes with the hello unread, which the peer may see as a reset.
        const bool readable = ::poll(&ready, 1, 20000) == 1;
        // A poll that timed out counts as one byte received, which makes it "not closed" and gives
        // exit code 1.
        const ssize_t got = readable ? ::recv(fd, &byte, 1, 0) : 1;
        const bool closed = got == 0 || (got < 0 && errno == ECONNRESET);
        ::_exit(closed ? 0 : 1);  // 0: closed without a word
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so that is ruled out before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // We are still served, once the folder is ours alone again.
    std::filesystem::permissions(socket_.folder(), std::filesystem::perms::owner_all);
    auto tool = Client::tool(socket_.socket());
    EXPECT_EQ(tool.hello_answer, kHelloOk);
}

}  // namespace
}  // namespace kelo::framework
