// The program as it is built: the `kelo` binary, started on its simulated desktop in a process of
// its own, answering "get_platform_capabilities" to plain blocking socket clients (write the line,
// read until its end, as a C client would), beside the plain epoll server answering the same bytes
// to the same clients in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc_load.hpp"
#include "plain_epoll_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A blocking client of the socket: a line out, a line back.
class PlainClient {
public:
    explicit PlainClient(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PlainClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // The answer to `line`, without its "\n"; nothing when the connection failed.
    std::optional<std::string> ask(const std::string& line) {
        if (fd_ < 0) return std::nullopt;
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t put = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(put);
        }
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string answer = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return answer;
            }
            char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    std::string pending_;
};

// The built program, in a folder of its own (its socket, log folder and simulated desktop's files).
class RunningKelo {
public:
    explicit RunningKelo(const fs::path& folder) : socket_(folder / "sock" / "ipc.sock") {
        fs::create_directories(folder / "appdata");
        std::vector<std::string> settings{"APPDATA=" + (folder / "appdata").string(), "KELO_IPC_SOCKET=" + socket_.string()};
        std::vector<char*> env;
        for (auto& s : settings) env.push_back(s.data());
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "APPDATA=", 8) != 0 && std::strncmp(*e, "KELO_IPC_SOCKET=", 16) != 0) env.push_back(*e);
        }
        env.push_back(nullptr);
        const std::string out = (folder / "kelo.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string program = KELO_PROGRAM_PATH;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Up when a tool client is greeted.
        for (int tries = 0; pid_ > 0 && tries < 200 && !ready_; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            PlainClient probe(socket_);
            ready_ = probe.ask("{\"hello\":\"tool\"}\n") == std::string("{\"hello\":\"ok\"}");
        }
    }
    ~RunningKelo() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    RunningKelo(const RunningKelo&) = delete;
    RunningKelo& operator=(const RunningKelo&) = delete;

    bool ready() const { return ready_; }
    const fs::path& socket() const { return socket_; }
    // The CPU time the program has used so far, user and system.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Past the command's name in parentheses: utime and stime are the 12th and 13th fields after it.
        std::size_t at = text.rfind(')');
        if (at == std::string::npos) return 0;
        std::vector<std::string> fields;
        for (std::size_t i = at + 2; i < text.size();) {
            const std::size_t end = std::min(text.find(' ', i), text.size());
            fields.push_back(text.substr(i, end - i));
            i = end + 1;
        }
        if (fields.size() < 13) return 0;
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }

private:
    fs::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// "get_platform_capabilities" from 1, 8 and 64 clients: the built program, then the plain server,
// each for the same window; their figures, the ratios, and the program's CPU time a request.
void BM_TrivialRequestToTheBuiltProgram(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr auto kWindow = std::chrono::milliseconds(2000);
    const std::string request = "{\"id\":1,\"cmd\":\"get_platform_capabilities\"}\n";
    const std::string reply = "{\"id\":1,\"ok\":{\"exactPms\":true,\"uia\":true,\"keloConnect\":true}}";
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    kelo::bench::Load host, plain;
    double cpu_us = 0;
    bool started = true;
    for (auto _ : state) {
        {
            RunningKelo kelo(folder / "kelo");
            started = kelo.ready();
            if (!started) break;
            const double cpu_before = kelo.cpu_seconds();
            host = kelo::bench::load([&] { return PlainClient(kelo.socket()); }, clients, request, reply, kWindow);
            if (host.requests > 0) cpu_us = (kelo.cpu_seconds() - cpu_before) * 1e6 / host.requests;
        }
        {
            const auto socket = folder / "plain.sock";
            kelo::bench::PlainEpollServer server(socket, reply + "\n");
            plain = kelo::bench::load([&] { return PlainClient(socket); }, clients, request, reply, kWindow);
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!started) return state.SkipWithError("the built kelo did not come up");
    if (!host.ok || !plain.ok) return state.SkipWithError("a client was not answered as expected");
    kelo::bench::report(state, "per_s", host.requests_per_second, plain.requests_per_second);
    kelo::bench::report(state, "median_us", host.median_us, plain.median_us);
    kelo::bench::report(state, "cpu_us", cpu_us, plain.cpu_us_per_request);
}
BENCHMARK(BM_TrivialRequestToTheBuiltProgram)->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
