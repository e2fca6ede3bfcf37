// Typing a full 32-tooth perio chart (eight measurement rows with markers, both mobility rows)
// into the simulated Exact's "Add Perio Chart" dialog with enter_perio_data, on the virtual
// clock. The pauses towards Exact (about 52 s of virtual time per chart) cost no real time, so
// the wall time is the program's own work: routing, a tree read per tooth, key planning, the
// input calls and the simulated dialog's answers. The counters give the virtual seconds per
// chart and how many virtual seconds pass per second of real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/workflow/perio/dictated_chart.hpp"
#include "framework/builder.hpp"
#include "runtime/runtime.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/perio.hpp"
#include "workflow/context.hpp"
#include "workflow/perio/entry.hpp"

namespace {

using namespace kelo;

struct PerioDialogFixture {
    sim::desktop::ScopedDesktop sim;
    std::shared_ptr<sim::exact::ExactApp> exact;
    std::optional<framework::App> app;
    runtime::Runtime rt;

    PerioDialogFixture() {
        sim::exact::ExactOptions options;
        options.start = sim::exact::Screen::dialog;
        options.chart_file = std::filesystem::temp_directory_path() / "kelo-perio-bench.jsonl";
        exact = sim::exact::ExactApp::open(sim.shared(), std::move(options));
        framework::Context context;
        context.identifier = "com.example.kelo-bench";
        context.product_name = "Kelo";
        auto built = framework::Builder().build(std::move(context));
        if (built) app.emplace(*built);
    }

    support::Result<void, workflow::WorkflowError> enter(const std::string& perio_data) {
        auto [sender, receiver] = workflow::make_prompt_channel();
        workflow::WorkflowContext ctx(exact->main_window(), *app, "system-perio-charting", "bench", std::move(receiver),
                                      10);
        ctx.set_variables({{"perio_data", perio_data}});
        auto run = [&ctx]() -> runtime::Task<support::Result<void, workflow::WorkflowError>> {
            co_return co_await workflow::perio::enter_perio_data(ctx);
        };
        return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(run), boost::asio::use_future)
            .get();
    }
};

void BM_PerioFullChart32Teeth(benchmark::State& state) {
    PerioDialogFixture fixture;
    if (!fixture.app) {
        state.SkipWithError("no application");
        return;
    }
    const std::string perio_data = workflow::perio::testing::full_dictated_chart({}).dump();
    double virtual_seconds = 0;
    double wall_seconds = 0;
    for (auto _ : state) {
        const auto virtual_start = fixture.sim.clock().now();
        const auto wall_start = std::chrono::steady_clock::now();
        auto entered = fixture.enter(perio_data);
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        virtual_seconds += std::chrono::duration<double>(fixture.sim.clock().now() - virtual_start).count();
        if (!entered) {
            state.SkipWithError(entered.error().display().c_str());
            break;
        }
    }
    const auto charts = static_cast<double>(state.iterations());
    if (charts > 0) {
        state.counters["virtual_s_per_chart"] = virtual_seconds / charts;
        state.counters["virtual_s_per_wall_s"] = wall_seconds > 0 ? virtual_seconds / wall_seconds : 0;
    }
}
BENCHMARK(BM_PerioFullChart32Teeth)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
