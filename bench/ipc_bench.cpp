// Command dispatch in process, one request's round trip over the IPC socket, and the host's cost
// per trivial request against a minimal epoll server that answers the same line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "framework/builder.hpp"
#include "framework/ipc_client.hpp"
#include "lib/all_commands.hpp"
#include "lib/run.hpp"

namespace {

using namespace kelo;

void BM_DispatchPlatformCapabilities(benchmark::State& state) {
    const framework::App app(nullptr);
    std::size_t replies = 0;
    for (auto _ : state) {
        framework::Invocation inv{"get_platform_capabilities", nlohmann::json::object(),
                                  framework::Reply([&replies](framework::ReplyValue v) {
                                      benchmark::DoNotOptimize(v);
                                      ++replies;
                                  })};
        benchmark::DoNotOptimize(lib::invoke_handler(app, std::move(inv)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(replies));
}
BENCHMARK(BM_DispatchPlatformCapabilities);

// The host runs in this process on its own thread; the client is the same blocking line client
// kelo-ipc uses. Reports the median round trip besides the mean.
void BM_SocketRoundTrip(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const auto socket = folder / "ipc.sock";
    ::setenv("KELO_IPC_SOCKET", socket.c_str(), 1);

    auto app = framework::Builder().invoke_handler(&lib::invoke_handler).build(lib::application_context());
    if (!app) {
        state.SkipWithError(app.error().message.c_str());
        return;
    }
    auto loop = std::async(std::launch::async, [a = *app] { return a.run(); });

    auto client = framework::ipc::LineClient::connect(socket);
    if (!client || !client->send("{\"hello\":\"tool\"}\n") || !client->read_line()) {
        state.SkipWithError("cannot connect");
        app->exit();
        return;
    }
    const std::string request = "{\"id\":1,\"cmd\":\"get_platform_capabilities\"}\n";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        (void)client->send(request);
        auto line = client->read_line();
        benchmark::DoNotOptimize(line);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) state.counters["median_us"] = micros[micros.size() / 2];

    app->exit();
    loop.wait();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_SocketRoundTrip)->UseRealTime();

std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// The least a server on the same socket can do: one thread, epoll, a buffer per client; the first
// line of each client is answered as the host answers a hello, every later one with `reply`.
class PlainEpollServer {
public:
    PlainEpollServer(const std::filesystem::path& socket, std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 512);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watch(listener_);
        watch(wake_);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainEpollServer() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& [fd, client] : clients_) ::close(fd);
        ::close(listener_);
        ::close(wake_);
        ::close(epoll_);
    }
    PlainEpollServer(const PlainEpollServer&) = delete;
    PlainEpollServer& operator=(const PlainEpollServer&) = delete;

private:
    struct Client {
        std::string input;
        bool greeted = false;
    };
    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void serve() {
        epoll_event events[64];
        char buffer[64 * 1024];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) return;
                if (fd == listener_) {
                    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        clients_.emplace(client, Client{});
                        watch(client);
                    }
                    continue;
                }
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(fd);
                    clients_.erase(fd);
                    continue;
                }
                Client& client = clients_[fd];
                client.input.append(buffer, static_cast<std::size_t>(got));
                std::string out;
                for (std::size_t end; (end = client.input.find('\n')) != std::string::npos;) {
                    client.input.erase(0, end + 1);
                    out += std::exchange(client.greeted, true) ? reply_ : std::string("{\"hello\":\"ok\"}\n");
                }
                for (std::string_view left = out; !left.empty();) {
                    const ssize_t put = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                    if (put < 0) break;
                    left.remove_prefix(static_cast<std::size_t>(put));
                }
            }
        }
    }

    std::string reply_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    std::unordered_map<int, Client> clients_;
    std::thread thread_;
};

double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
long switches(const rusage& usage) { return usage.ru_nvcsw + usage.ru_nivcsw; }
rusage usage_of(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage;
}

// `clients` tool clients, each sending the request and waiting for its reply for `window`: the
// requests answered, their median round trip, and the server's CPU time and context switches
// per request (the whole process's less the clients' own).
struct Load {
    double requests_per_second = 0;
    double median_us = 0;
    double cpu_us_per_request = 0;
    double switches_per_request = 0;
    bool ok = false;
};

Load load(const std::filesystem::path& socket, int clients, const std::string& request, const std::string& expected,
          std::chrono::milliseconds window) {
    struct Tally {
        std::vector<double> micros;
        double cpu = 0;
        long switches = 0;
        bool ok = true;
    };
    std::vector<Tally> tallies(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            auto client = framework::ipc::LineClient::connect(socket);
            tally.ok = client && client->send("{\"hello\":\"tool\"}\n") && client->read_line(std::chrono::seconds(10));
            ++ready;
            while (!go) std::this_thread::yield();
            if (!tally.ok) return;
            tally.micros.reserve(1 << 16);
            const rusage before = usage_of(RUSAGE_THREAD);
            while (!stop) {
                const auto start = std::chrono::steady_clock::now();
                auto line = client->send(request) ? client->read_line(std::chrono::seconds(10))
                                                  : support::Result<std::optional<std::string>, std::string>(support::err(std::string()));
                if (!line || !*line || **line != expected) {
                    tally.ok = false;
                    break;
                }
                tally.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            const rusage after = usage_of(RUSAGE_THREAD);
            tally.cpu = cpu_seconds(after) - cpu_seconds(before);
            tally.switches = switches(after) - switches(before);
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const rusage before = usage_of(RUSAGE_SELF);
    const auto started = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(window);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const rusage after = usage_of(RUSAGE_SELF);

    Load result;
    result.ok = true;
    std::vector<double> micros;
    double client_cpu = 0;
    long client_switches = 0;
    for (const auto& tally : tallies) {
        result.ok = result.ok && tally.ok;
        micros.insert(micros.end(), tally.micros.begin(), tally.micros.end());
        client_cpu += tally.cpu;
        client_switches += tally.switches;
    }
    if (micros.empty()) return Load{};
    const auto requests = static_cast<double>(micros.size());
    std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
    result.median_us = micros[micros.size() / 2];
    result.requests_per_second = requests / elapsed;
    result.cpu_us_per_request = (cpu_seconds(after) - cpu_seconds(before) - client_cpu) * 1e6 / requests;
    result.switches_per_request = static_cast<double>(switches(after) - switches(before) - client_switches) / requests;
    return result;
}

// "get_platform_capabilities" from 1, 8 and 64 tool clients, each waiting for its reply before it
// sends again: the host as the program builds it, then in the same run a plain epoll server
// answering the same line; each figure of the host, the server's and their ratio.
void BM_TrivialRequestAgainstAPlainEpollServer(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr auto kWindow = std::chrono::milliseconds(2000);
    const std::string request = "{\"id\":1,\"cmd\":\"get_platform_capabilities\"}\n";
    const std::string reply = "{\"id\":1,\"ok\":{\"exactPms\":true,\"uia\":true,\"keloConnect\":true}}";
    const std::filesystem::path folder = make_folder();
    Load host, plain;
    for (auto _ : state) {
        {
            const auto socket = folder / "host.sock";
            ::setenv("KELO_IPC_SOCKET", socket.c_str(), 1);
            auto app = framework::Builder().invoke_handler(&lib::invoke_handler).build(lib::application_context());
            if (!app) return state.SkipWithError(app.error().message.c_str());
            auto loop = std::async(std::launch::async, [a = *app] { return a.run(); });
            host = load(socket, clients, request, reply, kWindow);
            app->exit();
            loop.wait();
        }
        {
            const auto socket = folder / "plain.sock";
            PlainEpollServer server(socket, reply + "\n");
            plain = load(socket, clients, request, reply, kWindow);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!host.ok || !plain.ok) return state.SkipWithError("a client was not answered as expected");
    auto report = [&](const std::string& name, double host_figure, double plain_figure) {
        state.counters["host_" + name] = host_figure;
        state.counters["plain_" + name] = plain_figure;
        state.counters[name + "_ratio"] = plain_figure > 0 ? host_figure / plain_figure : 0;
    };
    report("per_s", host.requests_per_second, plain.requests_per_second);
    report("median_us", host.median_us, plain.median_us);
    report("cpu_us", host.cpu_us_per_request, plain.cpu_us_per_request);
    report("switches", host.switches_per_request, plain.switches_per_request);
}
BENCHMARK(BM_TrivialRequestAgainstAPlainEpollServer)->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
