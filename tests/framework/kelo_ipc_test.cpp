// kelo-ipc as scripts use it: a real process talking to a real host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/display_characters.hpp"
#include "fixture.hpp"
#include "framework/builder.hpp"
#include "framework/ipc_host.hpp"
#include "framework/ipc_protocol.hpp"

namespace kelo::framework {
namespace {

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::filesystem::path tool_path() {
    if (const char* dir = std::getenv("KELO_TEST_BIN_DIR")) return std::filesystem::path(dir) / "src" / "kelo-ipc";
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "kelo-ipc";
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    auto path = tool_path().string();
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Written beside the reading, so that a tool that stops reading holds up nothing; one that
    // has ended breaks the pipe, which is no signal here.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread writer([fd = in[1], &input] {
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, 20000) <= 0) {
            ADD_FAILURE() << "kelo-ipc has not ended within 20 s";
            ::kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    writer.join();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class KeloIpc : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(tool_path())) GTEST_SKIP() << "kelo-ipc is not built at " << tool_path();
        auto built = Builder()
                         .invoke_handler([](const App& app, Invocation&& invocation) {
                             if (invocation.cmd == "record") {
                                 nlohmann::ordered_json record;
                                 record["zeta"] = 1;
                                 record["alpha"] = std::get<nlohmann::json>(invocation.body).value("name", "");
                                 invocation.reply.resolve(record);
                             } else if (invocation.cmd == "announce") {
                                 (void)app.emit("note", nlohmann::ordered_json{{"said", "hi"}});
                                 invocation.reply.resolve(nullptr);
                             } else if (invocation.cmd == "fail") {
                                 invocation.reply.reject("boom");
                             } else if (invocation.cmd == "say") {
                                 // The text as given, in an event and in the error.
                                 const std::string text = std::get<nlohmann::json>(invocation.body).value("text", "");
                                 (void)app.emit("said", nlohmann::ordered_json{{"text", text}});
                                 invocation.reply.reject(text);
                             } else {
                                 return false;
                             }
                             return true;
                         })
                         .build(testing::context_with({"main"}));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(*built);
        loop_.emplace(*app_);
    }

    testing::TempSocket socket_;
    std::optional<App> app_;
    std::optional<testing::LoopThread> loop_;
};

TEST_F(KeloIpc, CallPrintsTheReplyAndExitsByItsOutcome) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {{"call", "record", R"({"name":"Perio"})"}, 0, "{\"ok\":{\"zeta\":1,\"alpha\":\"Perio\"}}\n"},
        {{"call", "announce"}, 0, "{\"ok\":null}\n"},
        {{"call", "fail", "{}"}, 1, "{\"err\":\"boom\"}\n"},
        {{"call", "nope"}, 1, "{\"err\":\"Command nope not found\"}\n"},
        {{"call", "record", "[1]"}, 2, ""},
        {{"call"}, 2, ""},
        {{"shout"}, 2, ""},
    };
    for (const auto& c : cases) {
        auto run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << " " << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[0];
        if (c.exit_code == 2) {
            EXPECT_FALSE(run.err.empty());
        }
    }
}

// What the host's answers and events carry of a control or format character reaches the
// terminal as a JSON escape, never as the character a terminal would act on.
TEST_F(KeloIpc, ControlAndFormatCharactersAreWrittenAsJsonEscapes) {
    for (const auto& c : display::characters()) {
        const std::string args = nlohmann::json{{"text", "before" + c.raw + "after"}}.dump();
        const std::string shown = "before" + c.json_escape + "after";
        const ToolRun call = run_tool({"call", "say", args});
        EXPECT_EQ(call.exit_code, 1) << c.name;
        EXPECT_EQ(call.out, R"({"err":")" + shown + "\"}\n") << c.name;
        const ToolRun session = run_tool({"session"}, R"({"id":1,"cmd":"say","args":)" + args + "}\n");
        EXPECT_EQ(session.out, R"({"event":"said","payload":{"text":")" + shown + "\"}}\n" + R"({"id":1,"err":")" + shown +
                                   "\"}\n")
            << c.name;
    }
}

TEST_F(KeloIpc, CannotConnectIsExitCodeTwo) {
    testing::ScopedEnv nowhere("KELO_IPC_SOCKET", (socket_.folder() / "none.sock").string());
    auto run = run_tool({"call", "record"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("cannot connect"), std::string::npos) << run.err;

    // Its own message names the socket with a raw line feed in it written as a JSON escape.
    testing::ScopedEnv broken("KELO_IPC_SOCKET", (socket_.folder() / "no\nne.sock").string());
    run = run_tool({"call", "record"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("no\\u000ane.sock"), std::string::npos) << run.err;
}

// Every line the host takes goes to it, read the way the host reads it; the session ends once
// every line has its answer, exit code 1 when an answer was an error or a line was skipped.
TEST_F(KeloIpc, SessionPrintsEveryAnswerAndEventUntilEveryLineIsAnswered) {
    const std::string too_long(ipc::kMaxLineBytes + 1, ' ');
    struct Case {
        const char* name;
        std::string input;
        int exit_code;
        std::string out;
        const char* err;  // a part of standard error, or none
    };
    const Case cases[] = {
        {"replies_and_events_the_last_line_without_a_break",
         "{\"id\":1,\"cmd\":\"announce\"}\n\n{\"id\":\"b\",\"cmd\":\"record\",\"args\":{\"name\":\"x\"}}\r\n{\"id\":3,\"cmd\":\"record\"}", 0,
         "{\"event\":\"note\",\"payload\":{\"said\":\"hi\"}}\n{\"id\":1,\"ok\":null}\n{\"id\":\"b\",\"ok\":{\"zeta\":1,\"alpha\":\"x\"}}\n"
         "{\"id\":3,\"ok\":{\"zeta\":1,\"alpha\":\"\"}}\n",
         nullptr},
        {"an_error_answer", "{\"id\":1,\"cmd\":\"fail\"}\n{\"id\":3,\"cmd\":\"nope\"}\n", 1,
         "{\"id\":1,\"err\":\"boom\"}\n{\"id\":3,\"err\":\"Command nope not found\"}\n", nullptr},
        // Each answer without an id is that of the oldest line still waiting whose id the host
        // could not tell.
        {"lines_whose_id_cannot_be_told",
         "{\"id\":1,\"id\":2,\"cmd\":\"record\"}\n[1]\n{\"cmd\":\"record\"}\n{\"id\":null,\"cmd\":\"record\"}\n{\"id\":4,\"cmd\":\"record\"}\n", 1,
         "{\"err\":\"invalid request: more than one `id` field\"}\n{\"err\":\"invalid request: expected a JSON object\"}\n"
         "{\"err\":\"invalid request: missing id\"}\n{\"err\":\"invalid request: id must be a number or a string\"}\n"
         "{\"id\":4,\"ok\":{\"zeta\":1,\"alpha\":\"\"}}\n",
         nullptr},
        // The escape of half a surrogate pair reads as U+FFFD, in the id as anywhere.
        {"a_lone_surrogate_escape", "{\"id\":6,\"cmd\":\"\\ud800x\"}\n{\"id\":\"\\udc00\",\"cmd\":\"record\"}\n", 1,
         "{\"id\":6,\"err\":\"Command \xEF\xBF\xBDx not found\"}\n{\"id\":\"\xEF\xBF\xBD\",\"ok\":{\"zeta\":1,\"alpha\":\"\"}}\n",
         nullptr},
        // Answered under the id as written, which the JSON reader cannot hold.
        {"number_ids_as_written", "{\"id\":1e400,\"cmd\":\"record\"}\n{\"id\":1.50,\"cmd\":\"record\"}\n", 0,
         "{\"id\":1e400,\"ok\":{\"zeta\":1,\"alpha\":\"\"}}\n{\"id\":1.50,\"ok\":{\"zeta\":1,\"alpha\":\"\"}}\n", nullptr},
        // Refused, no JSON at all, under the id read before what was wrong.
        {"a_refused_line_with_its_id", "{\"id\":7,\"cmd\":\"record\",\"args\":" + std::string(600, '[') + "\n", 1,
         "{\"id\":7,\"err\":\"invalid request: nested deeper than 512 levels\"}\n", nullptr},
        // The host would close the connection: the line is not sent, and the others are answered.
        {"a_line_longer_than_the_host_reads", too_long + "\n{\"id\":1,\"cmd\":\"announce\"}\n" + too_long, 1,
         "{\"event\":\"note\",\"payload\":{\"said\":\"hi\"}}\n{\"id\":1,\"ok\":null}\n", "skipping a line longer than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool({"session"}, c.input);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out, c.out);
        if (c.err) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// Every place is taken: the host writes why and closes, often before the tool's hello is out.
// The tool reports the host's reason, not the broken pipe.
TEST(KeloIpcRefused, AFullHostsReasonIsWhatTheUserReads) {
    if (!std::filesystem::exists(tool_path())) GTEST_SKIP() << "kelo-ipc is not built at " << tool_path();
    testing::TempSocket socket;
    IpcLimits limits;
    limits.max_clients = 1;
    auto host = framework::IpcHost::listen(socket.socket(), HostCallbacks{}, limits);
    ASSERT_TRUE(host) << host.error();
    std::thread loop([raw = host->get()] { raw->run(); });
    {
        auto taken = testing::Client::tool(socket.socket());
        ASSERT_EQ(taken.hello_answer, testing::kHelloOk);
        for (int i = 0; i < 20; ++i) {
            auto run = run_tool({"call", "record"});
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.err, "kelo-ipc: the host refused the connection: {\"err\":\"too many IPC clients\"}\n") << i;
        }
    }
    (*host)->request_stop();
    loop.join();
}

// A host whose answer to the hello is anything but {"hello":"ok"} has refused the connection,
// whatever type its "hello" has: the user reads the answer, and the tool exits 2.
TEST(KeloIpcRefused, AnyHelloAnswerButOkIsARefusal) {
    if (!std::filesystem::exists(tool_path())) GTEST_SKIP() << "kelo-ipc is not built at " << tool_path();
    const std::string answers[] = {
        R"({"hello":"busy"})", R"({"hello":5})", R"({"hello":{"version":2}})", R"({"hello":null})", R"({"hello":"OK"})", "[1]",
    };
    for (const std::string& answer : answers) {
        testing::TempSocket socket;
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.socket().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        // Reads the hello line, answers it and closes.
        std::thread host([listener, answer] {
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            char c = 0;
            while (::read(peer, &c, 1) == 1 && c != '\n') {
            }
            const std::string line = answer + "\n";
            EXPECT_EQ(::write(peer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ::close(peer);
        });
        const ToolRun run = run_tool({"call", "record"});
        host.join();
        ::close(listener);
        EXPECT_EQ(run.exit_code, 2) << answer;
        EXPECT_EQ(run.err, "kelo-ipc: the host refused the connection: " + answer + "\n");
        EXPECT_EQ(run.out, "") << answer;
    }
}

// A relative socket name is taken from kelo-ipc's working folder, whose rule is that of any
// socket's folder: the host's own folder is used, one open to everyone is not.
TEST_F(KeloIpc, ARelativeSocketNameIsTakenFromTheWorkingFolder) {
    {
        testing::ScopedEnv relative("KELO_IPC_SOCKET", "ipc.sock");
        testing::ScopedWorkingFolder here(socket_.folder());
        const ToolRun run = run_tool({"call", "record", R"({"name":"here"})"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "{\"ok\":{\"zeta\":1,\"alpha\":\"here\"}}\n");
    }
    testing::TempSocket open;
    const auto open_folder = std::filesystem::canonical(open.folder());
    ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
    testing::StrangeListener listener(open_folder / "ipc.sock", std::nullopt);
    ASSERT_TRUE(listener.listening());
    testing::ScopedEnv relative("KELO_IPC_SOCKET", "ipc.sock");
    testing::ScopedWorkingFolder there(open_folder);
    const ToolRun run = run_tool({"call", "record"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "kelo-ipc: IPC folder " + open_folder.string() + " is open to other users (mode 777); refusing to use it\n");
    EXPECT_EQ(listener.received(), -1);
}

// kelo-ipc talks only to its user's own host: a socket in a folder another user owns, or one
// open to other users, is not even connected to, and a socket served by another user gets
// nothing, not its hello nor the request with its secret. The tool exits 2 naming the folder,
// resp. the user.
TEST(KeloIpcRefused, ASocketOfAnotherUserGetsNothing) {
    if (!std::filesystem::exists(tool_path())) GTEST_SKIP() << "kelo-ipc is not built at " << tool_path();
    const std::string request = R"({"refreshToken":"rt-secret-0123456789"})";
    {
        testing::TempSocket socket;
        ::chmod(socket.folder().c_str(), 0755);
        testing::StrangeListener listener(socket.socket(), std::nullopt);
        ASSERT_TRUE(listener.listening());
        const ToolRun run = run_tool({"call", "secure_store_set_refresh_token", request});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err, "kelo-ipc: IPC folder " + socket.folder().string() +
                               " is open to other users (mode 755); refusing to use it\n");
        EXPECT_EQ(listener.received(), -1);
    }
    if (::geteuid() != 0) {
        std::cout << "the rows of another user are skipped: only root can act as another user" << std::endl;
        return;
    }
    {
        testing::TempSocket socket;
        ASSERT_EQ(::chown(socket.folder().c_str(), 4242, 4242), 0);
        testing::StrangeListener listener(socket.socket(), std::nullopt);
        ASSERT_TRUE(listener.listening());
        const ToolRun run = run_tool({"call", "secure_store_set_refresh_token", request});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err, "kelo-ipc: IPC folder " + socket.folder().string() +
                               " belongs to uid 4242, not to us; refusing to use it\n");
        EXPECT_EQ(listener.received(), -1);
    }
    {
        testing::TempSocket socket;
        testing::StrangeListener listener(socket.socket(), 4242);
        ASSERT_TRUE(listener.listening());
        const ToolRun run = run_tool({"call", "secure_store_set_refresh_token", request});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err, "kelo-ipc: the IPC socket " + socket.socket().string() +
                               " is served by uid 4242, not by us (uid 0 (root)); refusing to talk to it\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listener.received(), 0);
    }
}

}  // namespace
}  // namespace kelo::framework
