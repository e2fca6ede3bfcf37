// The IPC host's memory under clients that never read: 32 tool clients each ask for forty
// 1 MiB replies (1,280 MiB in all against the 512 MiB cap on unread output) and read none, then
// leave. Reports the process's resident size before, at its peak while they pile up, and once
// they have gone, with the allocator set up as start-up sets it. And six clients that each leave
// an 8 MiB + 1 byte line unfinished and go quiet, beside another that sends a complete 1 MiB
// line: how long that line waits, and the resident size at the peak.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/ipc_client.hpp"
#include "framework/ipc_host.hpp"
#include "lib/process_limits.hpp"

#include "bench_support.hpp"

namespace {

using namespace kelo;

// Answers on worker threads of its own, as the runtime's workers do.
class Workers {
public:
    explicit Workers(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    }
    // Sets done_ under the mutex so that a worker between testing the wait condition and going to
    // sleep can't miss the wake-up. Returns once the workers have emptied the queue and been
    // joined.
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void add(framework::Invocation invocation) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(invocation));
        }
        ready_.notify_one();
    }
    // Atomic because the benchmark thread polls it without taking mutex_.
    std::atomic<int> answered{0};

private:
    void work() {
        for (;;) {
            // Declared outside the locked block, so the request outlives the lock and is answered
            // and destroyed without holding up add() or the other workers.
            framework::Invocation invocation;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
                // An empty queue here means done_ is set. While requests remain, a worker carries
                // on even after done_, so what was queued is still answered before the join.
                if (queue_.empty()) return;
                invocation = std::move(queue_.front());
                queue_.pop_front();
            }
            nlohmann::ordered_json value = std::string(std::size_t{1} << 20, 'x');
            invocation.reply.resolve(std::move(value));
            // Counted after resolve() returns: it says a reply was handed over, not that a client
            // received it.
            ++answered;
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<framework::Invocation> queue_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// The order of the locals matters: the callback refers to `workers`, so they are declared before
// the host and destroyed after it. Idle is read with the workers and the host's loop already
// running, which leaves the clients and their replies as the difference to the peak.
void BM_UnreadOutputMemory(benchmark::State& state) {
    lib::process_limits::tune_allocator();
    constexpr int kClients = 32;
    constexpr int kRepliesEach = 40;
    // mkdtemp writes the chosen name over the X's in place, hence a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    double idle = 0, peak = 0, after = 0;
    for (auto _ : state) {
        Workers workers(8);
        framework::HostCallbacks callbacks;
        callbacks.invoke = [&workers](framework::Invocation&& invocation) { workers.add(std::move(invocation)); };
        auto host = framework::IpcHost::listen(folder / "ipc.sock", std::move(callbacks));
        if (!host) {
            state.SkipWithError(host.error().c_str());
            return;
        }
        // The thread holds a bare pointer to the host, so it has to be joined before `host` goes
        // out of scope.
        std::thread loop([h = host->get()] { h->run(); });
        idle = bench::resident_mib();
        bench::PeakResident highest;
        {
            // Holding the clients here keeps their connections open while the replies pile up; the
            // end of the block closes them.
            std::vector<framework::ipc::LineClient> clients;
            for (int c = 0; c < kClients; ++c) {
                auto client = framework::ipc::LineClient::connect(folder / "ipc.sock");
                if (!client) break;
                std::string lines = "{\"hello\":\"tool\"}\n";
                // The forty requests go out in one send behind the greeting, with ids 0 to 39.
                // Over 32 clients that makes the 1,280 answers the loop below waits for.
                for (int r = 0; r < kRepliesEach; ++r) lines += "{\"id\":" + std::to_string(r) + ",\"cmd\":\"blob\"}\n";
                (void)client->send(lines);
                clients.push_back(std::move(*client));
            }
            while (workers.answered < kClients * kRepliesEach) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The last answers have only just been resolved; this leaves the host time to take
            // them in before the clients go.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }  // the clients leave
        // Time for the host to notice the closed connections and release their output, since
        // `after` is read next. The sampler is still running, so the peak covers the departure
        // too.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peak = highest.stop();
        after = bench::resident_mib();
        (*host)->request_stop();
        loop.join();
    }
    std::filesystem::remove_all(folder);
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["after_MiB"] = after;
    // Growth as a share of the cap in MiB: an idle size of 50 and a peak of 562 give 1.0.
    state.counters["peak_over_cap"] = (peak - idle) / 512.0;
}
BENCHMARK(BM_UnreadOutputMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixIdleUnfinishedLinesBesideA1MiBLine(benchmark::State& state) {
    lib::process_limits::tune_allocator();
    constexpr int kIdle = 6;
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const std::string head = "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"p\":\"";
    // The head is 34 bytes, so 8,388,575 fillers bring the line to exactly 8,388,609 bytes, one
    // over 8 MiB. It has no newline, which is what leaves it unfinished.
    const std::string unfinished = head + std::string(8 * 1024 * 1024 + 1 - head.size(), 'i');
    const std::string complete = head + std::string(1024 * 1024, 'c') + "\"}}\n";
    // A wait of -1 stands for "never answered" and is turned into an error after the loop.
    double idle = 0, peak = 0, wait = -1;
    for (auto _ : state) {
        framework::HostCallbacks callbacks;
        // Answers at once on the calling thread with a tiny value, so the time measured is that of
        // getting the long line in, not of building a reply.
        callbacks.invoke = [](framework::Invocation&& invocation) { invocation.reply.resolve("done"); };
        auto host = framework::IpcHost::listen(folder / "ipc.sock", std::move(callbacks));
        if (!host) {
            state.SkipWithError(host.error().c_str());
            return;
        }
        std::thread loop([h = host->get()] { h->run(); });
        // Connects and reads the greeting's answer, so that the next line read from the client
        // belongs to its command. Gives nothing if a step fails or the answer takes over ten
        // seconds.
        auto tool = [&]() -> std::optional<framework::ipc::LineClient> {
            auto client = framework::ipc::LineClient::connect(folder / "ipc.sock");
            if (!client || !client->send("{\"hello\":\"tool\"}\n") || !client->read_line(std::chrono::seconds(10))) return std::nullopt;
            return std::move(*client);
        };
        idle = bench::resident_mib();
        bench::PeakResident highest;
        {
            std::vector<framework::ipc::LineClient> quiet;
            for (int c = 0; c < kIdle; ++c) {
                auto client = tool();
                // Stopping early leaves `quiet` short of six; the timing below is then skipped and
                // the run reported as failed.
                if (!client || !client->send(unfinished)) break;
                quiet.push_back(std::move(*client));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read to their ends
            auto sender = tool();
            if (quiet.size() == kIdle && sender) {
                const auto started = std::chrono::steady_clock::now();
                auto answer = sender->send(complete) ? sender->read_line(std::chrono::seconds(90))
                                                     : support::Result<std::optional<std::string>, std::string>(support::err(std::string()));
                // Two tests: the first that sending and reading succeeded, the second that a line
                // actually came.
                if (answer && *answer)
                    wait = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            }
            // Stopped while the quiet clients are still connected, so their unfinished lines are
            // part of the peak.
            peak = highest.stop();
        }
        (*host)->request_stop();
        loop.join();
    }
    std::filesystem::remove_all(folder);
    if (wait < 0) state.SkipWithError("the complete line was not answered");
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["complete_line_ms"] = wait;
}
BENCHMARK(BM_SixIdleUnfinishedLinesBesideA1MiBLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
