// The IPC host beside clients that send 15 MiB request lines (a 7.8-million-number array as an
// unused argument of a connector command, whose connector never answers, of a main-thread
// command, or of no command): what another client waits for its round trip, for "get_windows" and
// for "kelo_connect_get_config" while four such clients keep sending (the worst wait beside the
// p99), how long a SIGTERM then takes to end the host, and the resident size while twelve such
// lines wait on the stalled connector.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "commands/window.hpp"
#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/ipc_client.hpp"
#include "kelo_connect/client.hpp"
#include "lib/process_limits.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "bench_support.hpp"

namespace {

using namespace kelo;
using Clock = std::chrono::steady_clock;

// The heavy lines' command: a runtime command whose connector never answers, a main-thread
// command, and a name no command has.
const char* const kLongLineCommands[] = {"kelo_connect_get_appointment", "kelo_connect_get_config", "no_such_command"};

std::string long_line(int id, std::string_view cmd = kLongLineCommands[0]) {
    constexpr std::size_t kNumbers = 7'800'000;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) +
                       "\",\"args\":{\"appointmentId\":\"A7\",\"unused\":[";
    line.reserve(line.size() + 2 * kNumbers + 8);
    for (std::size_t i = 0; i < kNumbers; ++i) line += "1,";
    line.back() = ']';
    line += "}}\n";
    return line;
}

// The application in this process, built as start-up builds it (its IPC host dispatching to the
// window and connector commands on a runtime), with a desktop of 20 windows and a connector that
// never answers.
class Program {
public:
    Program() : folder_(make_folder()) {
        for (int i = 0; i < 20; ++i) desktop_->add_window({.title = "Window " + std::to_string(i), .rect = {10, 10, 610, 410}});
        kelo_connect::KeloConnectConfig config;
        config.base_url = *kelo_connect::config::validate_base_url(peer_.base_url());
        ::setenv("KELO_IPC_SOCKET", socket().c_str(), 1);
        auto built = framework::Builder()
                       .manage(std::make_shared<kelo_connect::KeloConnectClient>(kelo_connect::KeloConnectClient::from_config(config)))
                       .invoke_handler([this](const framework::App& app, framework::Invocation&& invocation) {
                           return bench::window_and_connector_registry().invoke(app, std::move(invocation), rt_);
                       })
                       .build(framework::Context{.identifier = "com.example.kelo-bench", .product_name = "Kelo", .windows = {}, .updater = {}});
        if (built) app_.emplace(*built);
        loop_ = std::thread([app = app_] {
            if (app) app->run();
        });
    }
    ~Program() {
        stop();
        std::filesystem::remove_all(folder_);
    }
    bool ok() const { return app_.has_value(); }
    std::filesystem::path socket() const { return folder_ / "ipc.sock"; }
    // Ends the host as SIGTERM does; the time until its loop has returned and it is gone.
    double stop_ms() {
        const auto started = Clock::now();
        std::raise(SIGTERM);
        stop();
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    std::size_t connector_connections() const { return peer_.connections(); }

private:
    static std::filesystem::path make_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }
    void stop() {
        if (loop_.joinable()) {
            if (app_) app_->exit();
            loop_.join();
        }
        app_.reset();
    }

    std::filesystem::path folder_;
    sim::desktop::ScopedDesktop desktop_{{.screen_width = 1920, .screen_height = 1080}};
    bench::StalledPeer peer_;
    runtime::Runtime rt_;
    std::optional<framework::App> app_;
    std::thread loop_;
};

std::optional<framework::ipc::LineClient> tool(const std::filesystem::path& socket) {
    auto client = framework::ipc::LineClient::connect(socket);
    if (!client || !client->send("{\"hello\":\"tool\"}\n") || !client->read_line(std::chrono::seconds(10))) return std::nullopt;
    return std::move(*client);
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

// Another client's round trips while four clients keep sending 15 MiB lines to the command of
// the argument (kLongLineCommands): to an unknown name, to "get_windows" (a runtime command) and
// to "kelo_connect_get_config" (a main-thread one), each reported at its median, p99 and worst.
void BM_RoundTripBesideFourClientsSending15MiBLines(benchmark::State& state) {
    const std::string line = long_line(1, kLongLineCommands[state.range(0)]);
    state.SetLabel(kLongLineCommands[state.range(0)]);
    std::vector<double> round_trips, get_windows, get_config;
    double stop = 0;
    for (auto _ : state) {
        Program program;
        if (!program.ok()) return state.SkipWithError("no host");
        std::atomic<bool> sending{true};
        std::vector<std::thread> heavy;
        for (int c = 0; c < 4; ++c) {
            heavy.emplace_back([&] {
                auto client = tool(program.socket());
                while (client && sending && client->send(line)) {
                }
            });
        }
        auto other = tool(program.socket());
        if (!other) return state.SkipWithError("cannot connect");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the long lines are coming in and being parsed
        auto time_one = [&](const std::string& request) {
            const auto started = Clock::now();
            if (!other->send(request)) return -1.0;
            auto reply = other->read_line(std::chrono::seconds(30));
            if (!reply || !*reply) return -1.0;
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        };
        for (int i = 0; i < 200; ++i) {
            round_trips.push_back(time_one("{\"id\":1,\"cmd\":\"ping\"}\n"));
            get_windows.push_back(time_one("{\"id\":2,\"cmd\":\"get_windows\"}\n"));
            get_config.push_back(time_one("{\"id\":3,\"cmd\":\"kelo_connect_get_config\"}\n"));
        }
        stop = program.stop_ms();
        sending = false;
        for (auto& t : heavy) t.join();
    }
    auto report = [&](const std::string& name, const std::vector<double>& samples) {
        state.counters[name + "_p50_ms"] = percentile(samples, 0.5);
        state.counters[name + "_p99_ms"] = percentile(samples, 0.99);
        state.counters[name + "_max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    };
    report("round_trip", round_trips);
    report("get_windows", get_windows);
    report("get_config", get_config);
    state.counters["sigterm_to_end_ms"] = stop;
}
BENCHMARK(BM_RoundTripBesideFourClientsSending15MiBLines)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwelveClientsSending15MiBLinesToAStalledConnector(benchmark::State& state) {
    lib::process_limits::tune_allocator();
    constexpr int kClients = 12;
    double idle = 0, peak = 0, after = 0;
    for (auto _ : state) {
        Program program;
        if (!program.ok()) return state.SkipWithError("no host");
        const std::string line = long_line(1);  // one copy for every client: the program's size is what counts
        idle = bench::resident_mib();
        bench::PeakResident highest;
        std::vector<std::thread> senders;
        std::vector<std::optional<framework::ipc::LineClient>> clients(kClients);
        // Each sends once the one before has sent its line: twelve lines begun at once (180 MiB)
        // would pass the bound on unfinished lines, and the largest would be dropped.
        std::vector<std::promise<void>> sent(kClients);
        std::vector<std::shared_future<void>> before;
        for (auto& s : sent) before.push_back(s.get_future().share());
        for (int c = 0; c < kClients; ++c) {
            senders.emplace_back([&, c] {
                clients[c] = tool(program.socket());
                if (c > 0) before[c - 1].wait();
                if (clients[c]) (void)clients[c]->send(line);
                sent[c].set_value();
            });
        }
        for (auto& t : senders) t.join();
        // Every request has reached the connector, which holds them unanswered.
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        while (program.connector_connections() < kClients && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (program.connector_connections() < kClients) state.SkipWithError("the requests did not reach the connector");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peak = highest.stop();
        after = bench::resident_mib();
        program.stop_ms();
    }
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["held_MiB"] = after;
}
BENCHMARK(BM_TwelveClientsSending15MiBLinesToAStalledConnector)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
