// Twenty clients asking at once for a capture of one large window, each as the
// "capture_window_screenshot" command answers it (the picture, its PNG in Base64 and the reply
// written out): the process's peak resident size and the time until the last is answered. The
// captures wait for their turn within the capture memory bound.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "capture/admission.hpp"
#include "capture/screenshot.hpp"
#include "platform/api.hpp"
#include "sim/desktop/desktop.hpp"

namespace {

using namespace kelo;

void BM_TwentyCapturesAtOnce(benchmark::State& state) {
    const auto side = static_cast<std::int32_t>(state.range(0));
    constexpr int kClients = 20;
    for (auto _ : state) {
        auto desktop = sim::desktop::Desktop::create({.journal_limit = 64});
        const platform::Hwnd w = desktop->add_window(
            {.title = "Large", .rect = {0, 0, side, side}, .frame = {0, 0, 0, 0}, .activate = false});
        platform::set_api(desktop);
        const double idle = bench::resident_mib();
        std::atomic<int> answered{0};
        bench::PeakResident highest;
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                clients.emplace_back([&] {
                    // As the command does: the picture goes once it is encoded, then the reply is written.
                    const auto screenshot = [&]() -> std::optional<capture::screenshot::WindowScreenshot> {
                        auto shot = capture::screenshot::capture_window(w);
                        if (!shot) return std::nullopt;
                        auto base64 = capture::screenshot::encode_png_base64(shot->image);
                        if (!base64) return std::nullopt;
                        return capture::screenshot::WindowScreenshot{std::move(*base64), shot->info.rect.width,
                                                                     shot->info.rect.height, shot->info.title};
                    }();
                    if (screenshot && !screenshot->to_json().dump().empty()) ++answered;
                });
            }
            for (auto& client : clients) client.join();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["answered"] = answered.load();
        state.counters["idle_MiB"] = idle;
        state.counters["peak_MiB"] = highest.stop();
        state.counters["seconds"] = seconds;
        state.counters["most_copying"] = static_cast<double>(capture::capture_gate().load().most_copying);
        platform::set_api(nullptr);
    }
}
BENCHMARK(BM_TwentyCapturesAtOnce)->Arg(4000)->Arg(11000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
