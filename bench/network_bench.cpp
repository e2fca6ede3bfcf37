// "get_windows" while the connector holds 200 requests without answering: the connector's
// transfers wait on the HTTP client's network thread, so the desktop command, which runs on the
// blocking pool, answers as fast as on an idle program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "commands/window.hpp"
#include "framework/app.hpp"
#include "framework/app_inner.hpp"
#include "kelo_connect/client.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace {

using namespace kelo;

// A loopback peer that accepts every connection, reads what comes and never answers.
class StalledPeer {
public:
    StalledPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 512);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
            }
        });
    }
    ~StalledPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (int fd : connections_) ::close(fd);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
};

const commands::Registry& bench_registry() {
    static const commands::Registry registry = [] {
        commands::Registry r;
        commands::window::register_window_commands(r);
        commands::kelo_connect::register_kelo_connect_commands(r);
        return r;
    }();
    return registry;
}

framework::ReplyValue invoke(const framework::App& app, runtime::Runtime& rt, std::string cmd, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    auto reply = promise->get_future();
    framework::Invocation invocation{std::move(cmd), framework::InvokeBody(std::move(args)),
                                     framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    bench_registry().invoke(app, std::move(invocation), rt);
    return reply.get();
}

void BM_GetWindowsWhile200ConnectorRequestsStall(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    sim::desktop::ScopedDesktop desktop{{.screen_width = 1920, .screen_height = 1080}};
    for (int i = 0; i < 20; ++i) desktop->add_window({.title = "Window " + std::to_string(i), .rect = {10, 10, 610, 410}});
    StalledPeer peer;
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
            bench_registry().invoke(app, std::move(invocation), rt);
        }
        while (peer.connections() < held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
