// "get_windows" while the connector holds 200 requests without answering: the connector's
// transfers wait on the HTTP client's network thread, so the desktop command, which runs on the
// blocking pool, answers as fast as on an idle program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "commands/window.hpp"
#include "framework/app.hpp"
#include "framework/app_inner.hpp"
#include "http/client.hpp"
#include "kelo_connect/client.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "bench_support.hpp"

namespace {

using namespace kelo;

framework::ReplyValue invoke(const framework::App& app, runtime::Runtime& rt, std::string cmd, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    auto reply = promise->get_future();
    framework::Invocation invocation{std::move(cmd), framework::InvokeBody(std::move(args)),
                                     framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    bench::window_and_connector_registry().invoke(app, std::move(invocation), rt);
    return reply.get();
}

void BM_GetWindowsWhile200ConnectorRequestsStall(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    sim::desktop::ScopedDesktop desktop{{.screen_width = 1920, .screen_height = 1080}};
    for (int i = 0; i < 20; ++i) desktop->add_window({.title = "Window " + std::to_string(i), .rect = {10, 10, 610, 410}});
    bench::StalledPeer peer;
    runtime::Runtime rt;
    {
        framework::App app(std::make_shared<framework::AppInner>(framework::AppSettings{}));
        kelo_connect::KeloConnectConfig config;
        config.base_url = *kelo_connect::config::validate_base_url(peer.base_url());
        app.manage(std::make_shared<kelo_connect::KeloConnectClient>(kelo_connect::KeloConnectClient::from_config(config)));
        for (std::size_t i = 0; i < held; ++i) {
            framework::Invocation invocation{"kelo_connect_get_appointment",
                                             framework::InvokeBody(nlohmann::json{{"appointmentId", "A7"}}),
                                             framework::Reply([](framework::ReplyValue) {})};
            bench::window_and_connector_registry().invoke(app, std::move(invocation), rt);
        }
        // Past the HTTP client's connections for reads, the rest wait for one.
        const auto on_the_wire = std::min<std::size_t>(held, http::kMaxReadConnections);
        while (peer.connections() < on_the_wire) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto _ : state) {
            auto reply = invoke(app, rt, "get_windows", nlohmann::json::object());
            if (!reply.ok) state.SkipWithError("get_windows failed");
            benchmark::DoNotOptimize(reply);
        }
        state.counters["blocking_threads"] = static_cast<double>(rt.blocking_threads());
    }
}
BENCHMARK(BM_GetWindowsWhile200ConnectorRequestsStall)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
