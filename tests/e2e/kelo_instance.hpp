// The built program started as a user's tools start it, in a folder of its own, and talked to
// over its socket with kelo-ipc.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/ipc_client.hpp"

namespace kelo::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// Only turns a hang into a failure; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(20);

// Reads KELO_TEST_BIN_DIR as the build's top folder: set to "/b" it gives "/b/src", while unset it
// gives "src" under the test runner's current folder.
inline fs::path bin_dir() {
    const char* dir = std::getenv("KELO_TEST_BIN_DIR");
    // Absolute: the programs start in a working folder of their own.
    return fs::absolute(dir ? fs::path(dir) / "src" : fs::path("src"));
}

struct Output {
    // An exit code from 0 to 255, or -1 when the process never started, was ended by a signal, or
    // was killed at its time limit.
    int status = -1;
    std::string out;
};

// Each test gets a fresh folder, environment and, once started, one long-running program whose pid
// is kept in pid_. The kelo-ipc helpers start short-lived children that they reap themselves, so
// TearDown has only pid_ to end. A test that stops the program itself must set pid_ back to -1, or
// TearDown would signal a pid that may belong to another process by then.
class KeloInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so it needs this writable string
        // rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "kelo-e2e-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "sock");
        fs::permissions(root_ / "sock", fs::perms::owner_all);
        fs::create_directories(root_ / "work");
        // This is the child's whole environment, not an addition to the test runner's, so settings
        // of the developer's own shell do not leak in. A test may append entries before it spawns.
        env_ = {"KELO_IPC_SOCKET=" + (root_ / "sock" / "ipc.sock").string(), "APPDATA=" + (root_ / "appdata").string(),
                "HOME=" + root_.string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    }

    void TearDown() override {
        // Skips both -1 (nothing started) and 0 (a failed spawn). The wait comes before the folder
        // is removed, so the program is no longer writing into it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts a program with stdout and stderr both going to out_file and, when given, stdin from
    // in_file. Returns the pid, which the caller must reap, or 0 after a recorded test failure.
    pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& out_file,
                const std::optional<fs::path>& in_file = std::nullopt) {
        // argv_s owns the text and argv only points into it, so the strings must all be in place
        // before the first pointer is taken: a later insert could move them.
        std::vector<std::string> argv_s{program.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);

        // The actions run in the child in the order they are added. Descriptor 2 is duplicated
        // from 1 after the open, so both share one file offset and neither overwrites the other's
        // output.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (in_file) posix_spawn_file_actions_addopen(&actions, 0, in_file->c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, (root_ / "work").c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Never hand a failed spawn's -1 to kill() or waitpid(): -1 means every process.
        if (rc != 0) pid = 0;
        EXPECT_EQ(rc, 0) << program;
        return pid;
    }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits without a limit, so it suits commands that end by themselves. A pid of 0 from a failed
    // spawn gives the default Output with status -1.
    Output wait_output(pid_t pid, const fs::path& out_file) {
        Output o;
        if (pid <= 0) return o;
        ::waitpid(pid, &o.status, 0);
        o.status = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
        o.out = read_file(out_file);
        return o;
    }

    // As wait_output, but a process still running after `limit` is killed and reported as such.
    Output wait_output_within(pid_t pid, const fs::path& out_file, std::chrono::seconds limit) {
        Output o;
        if (pid <= 0) return o;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 20 ms
        // until it has ended or the deadline passes.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                // Read only after the kill and the reaping, so the file holds all that the process
                // wrote. The status stays -1.
                o.out = read_file(out_file);
                ADD_FAILURE() << "still running after " << limit.count() << " s:\n" << o.out;
                return o;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = read_file(out_file);
        return o;
    }

    // Starts the program and returns once a connection to its socket succeeds; that probe
    // connection is dropped at once. The assertions only leave this function, so a caller that
    // must not go on wraps it in ASSERT_NO_FATAL_FAILURE.
    void start_kelo() {
        pid_ = spawn(bin_dir() / "kelo", {}, root_ / "kelo.out");
        ASSERT_GT(pid_, 0);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (framework::ipc::LineClient::connect(root_ / "sock" / "ipc.sock")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "kelo did not open its socket:\n" << read_file(root_ / "kelo.out");
    }

    // The counter gives each call its own file (ipc-0.out, ipc-1.out), so earlier output stays
    // readable in the folder.
    Output kelo_ipc(std::vector<std::string> args) {
        const auto out = root_ / ("ipc-" + std::to_string(calls_++) + ".out");
        return wait_output(spawn(bin_dir() / "kelo-ipc", args, out), out);
    }

    // Starts "system-perio-charting" with this chart through a kelo-ipc session and waits for
    // "workflow:complete"; the session's output.
    // A new kelo-ipc call is answered, and a one-tooth perio chart is saved.
    void expect_a_new_call_answered_and_a_chart_saved() {
        auto caps = kelo_ipc({"call", "get_platform_capabilities"});
        EXPECT_EQ(caps.out, "{\"ok\":{\"exactPms\":true,\"uia\":true,\"keloConnect\":true}}\n");
        // In nlohmann's brace syntax a list of string-keyed pairs becomes an object, and the extra
        // braces around it make an array: one section holding one measurement, tooth 16 with the
        // values 5, 3 and 6.
        const json chart = {{"sections",
                             {{{"jaw", "upper"},
                               {"type", "poc"},
                               {"location", "buccal"},
                               {"measurements", {{{"tooth", 16}, {"values", {5, 3, 6}}}}}}}}};
        auto session = chart_through_session(chart);
        ASSERT_EQ(session.status, 0) << session.out;
        EXPECT_NE(session.out.find("\"result\":\"Perio chart saved successfully.\""), std::string::npos) << session.out;
        // Checks the disk as well, since the reply alone only claims that the chart was saved.
        EXPECT_TRUE(fs::exists(root_ / "appdata" / "kelo" / "sim-exact" / "perio-charts.jsonl"));
    }

    Output chart_through_session(const json& chart) {
        // The chart travels as a string of JSON text inside the request, hence chart.dump() rather
        // than the object itself.
        const json request = {{"id", 1},
                              {"cmd", "start_workflow"},
                              {"args",
                               {{"workflowId", "system-perio-charting"},
                                {"variables", {{"perio_data", chart.dump()}}},
                                {"perioLayout", {{"upperTop", "buccal"}, {"lowerTop", "buccal"}}}}}};
        const auto in = root_ / "request.jsonl";
        // The unnamed stream is closed at the end of this statement, so the request is fully on
        // disk before the child opens it as stdin.
        std::ofstream(in) << request.dump() << "\n";
        const auto out = root_ / "session.out";
        return wait_output_within(spawn(bin_dir() / "kelo-ipc", {"session", "--until", "workflow:complete"}, out, in), out,
                                  std::chrono::seconds(120));
    }

    // Connects to the starting program as a tool client, once its socket is there.
    void connect_tool(std::optional<framework::ipc::LineClient>& caller) {
        // Fills an optional of the caller's instead of returning a client, because gtest's ASSERT
        // macros need a function returning void.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!caller && std::chrono::steady_clock::now() < deadline) {
            if (auto client = framework::ipc::LineClient::connect(root_ / "sock" / "ipc.sock")) caller.emplace(std::move(*client));
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(caller) << read_file(root_ / "kelo.out");
        // The hello line goes first and its answer is read here, so the next line the caller reads
        // is not the greeting.
        ASSERT_TRUE(caller->send("{\"hello\":\"tool\"}\n"));
        auto greeted = caller->read_line(std::chrono::milliseconds(20'000));
        ASSERT_TRUE(greeted && *greeted);
    }

    fs::path root_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int calls_ = 0;
};

}  // namespace kelo::e2e
