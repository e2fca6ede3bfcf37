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
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "framework/builder.hpp"
#include "framework/ipc_client.hpp"
#include "lib/all_commands.hpp"
#include "lib/run.hpp"
#include "ipc_load.hpp"
#include "plain_epoll_server.hpp"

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

// The line client kelo-ipc uses, asking one line at a time.
class LineAsker {
public:
    explicit LineAsker(const std::filesystem::path& socket) {
        if (auto client = framework::ipc::LineClient::connect(socket)) client_.emplace(std::move(*client));
    }
    std::optional<std::string> ask(const std::string& line) {
        if (!client_ || !client_->send(line)) return std::nullopt;
        auto answer = client_->read_line(std::chrono::seconds(10));
        if (!answer || !*answer) return std::nullopt;
        return std::move(**answer);
    }

private:
    std::optional<framework::ipc::LineClient> client_;
};

// "get_platform_capabilities" from 1, 8 and 64 tool clients, each waiting for its reply before it
// sends again: the host as the program builds it, then in the same run a plain epoll server
// answering the same line; each figure of the host, the server's and their ratio.
void BM_TrivialRequestAgainstAPlainEpollServer(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr auto kWindow = std::chrono::milliseconds(2000);
    const std::string request = "{\"id\":1,\"cmd\":\"get_platform_capabilities\"}\n";
    const std::string reply = "{\"id\":1,\"ok\":{\"exactPms\":true,\"uia\":true,\"keloConnect\":true}}";
    const std::filesystem::path folder = make_folder();
    bench::Load host, plain;
    for (auto _ : state) {
        {
            const auto socket = folder / "host.sock";
            ::setenv("KELO_IPC_SOCKET", socket.c_str(), 1);
            auto app = framework::Builder().invoke_handler(&lib::invoke_handler).build(lib::application_context());
            if (!app) return state.SkipWithError(app.error().message.c_str());
            auto loop = std::async(std::launch::async, [a = *app] { return a.run(); });
            host = bench::load([&] { return LineAsker(socket); }, clients, request, reply, kWindow);
            app->exit();
            loop.wait();
        }
        {
            const auto socket = folder / "plain.sock";
            bench::PlainEpollServer server(socket, reply + "\n");
            plain = bench::load([&] { return LineAsker(socket); }, clients, request, reply, kWindow);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!host.ok || !plain.ok) return state.SkipWithError("a client was not answered as expected");
    bench::report(state, "per_s", host.requests_per_second, plain.requests_per_second);
    bench::report(state, "median_us", host.median_us, plain.median_us);
    bench::report(state, "cpu_us", host.cpu_us_per_request, plain.cpu_us_per_request);
    bench::report(state, "switches", host.switches_per_request, plain.switches_per_request);
}
BENCHMARK(BM_TrivialRequestAgainstAPlainEpollServer)->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
