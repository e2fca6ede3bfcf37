// Command dispatch in process, and one request's round trip over the IPC socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
