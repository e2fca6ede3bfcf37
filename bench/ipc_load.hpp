// Clients that each send a request once the one before is answered, for a while: what the server
// beside them answers, and what it costs, for the benchmarks that set the IPC host beside the
// plain server.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::bench {

inline double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
inline long switches(const rusage& usage) { return usage.ru_nvcsw + usage.ru_nivcsw; }
inline rusage usage_of(int who) {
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
    double requests = 0;
    bool ok = false;
};

template <class Connect>
Load load(Connect connect, int clients, const std::string& request, const std::string& expected,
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
            auto client = connect();
            tally.ok = client.ask("{\"hello\":\"tool\"}\n") == std::string("{\"hello\":\"ok\"}");
            ++ready;
            while (!go) std::this_thread::yield();
            if (!tally.ok) return;
            tally.micros.reserve(1 << 16);
            const rusage before = usage_of(RUSAGE_THREAD);
            while (!stop) {
                const auto start = std::chrono::steady_clock::now();
                if (client.ask(request) != expected) {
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
    result.requests = requests;
    std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
    result.median_us = micros[micros.size() / 2];
    result.requests_per_second = requests / elapsed;
    result.cpu_us_per_request = (cpu_seconds(after) - cpu_seconds(before) - client_cpu) * 1e6 / requests;
    result.switches_per_request = static_cast<double>(switches(after) - switches(before) - client_switches) / requests;
    return result;
}

// A figure of the host, the plain server's and their ratio, as counters.
inline void report(benchmark::State& state, const std::string& name, double host_figure, double plain_figure) {
    state.counters["host_" + name] = host_figure;
    state.counters["plain_" + name] = plain_figure;
    state.counters[name + "_ratio"] = plain_figure > 0 ? host_figure / plain_figure : 0;
}

}  // namespace kelo::bench
