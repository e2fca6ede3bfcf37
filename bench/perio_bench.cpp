// Typing a full 32-tooth perio chart (eight measurement rows with markers, both mobility rows)
// into the simulated Exact's "Add Perio Chart" dialog with enter_perio_data, on the virtual
// clock. The pauses towards Exact (about 52 s of virtual time per chart) cost no real time, so
// the wall time is the program's own work: routing, a tree read per tooth, key planning, the
// input calls and the simulated dialog's answers. The counters give the virtual seconds per
// chart and how many virtual seconds pass per second of real time.
//
// BM_PerioTimeToFirstKey: a chart of 160,000 items in its upper buccal pocket section (teeth 18
// to 11, each with a bleeding marker), with or without a sibling in another case ("POC") of as
// many items for 21 to 28 and no markers: the real time from the summary's start to the first
// input that reaches the dialog, the row's anchor click. The summary, the chart's two reads and
// the marker merge lie in it; the run is then cancelled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "workflow/perio/format.hpp"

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

    // Enters the chart; with `summary`, formats its summary first as the workflow does.
    support::Result<void, workflow::WorkflowError> enter(const std::string& perio_data, bool summary = false,
                                                         workflow::CancelFlag cancelled = nullptr) {
        auto [sender, receiver] = workflow::make_prompt_channel();
        workflow::WorkflowContext ctx(exact->main_window(), *app, "system-perio-charting", "bench", std::move(receiver),
                                      10);
        ctx.set_variables({{"perio_data", perio_data}});
        if (cancelled) ctx.cancelled = std::move(cancelled);
        auto run = [&ctx, summary]() -> runtime::Task<support::Result<void, workflow::WorkflowError>> {
            if (summary) {
                auto formatted = co_await workflow::perio::format_perio_data(ctx);
                if (!formatted) co_return formatted;
            }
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

constexpr std::size_t kLargeSectionItems = 160'000;

std::string large_chart(bool wrong_case_sibling) {
    using nlohmann::json;
    const auto items = [](std::size_t first_tooth, int step, bool marked) {
        json measurements = json::array();
        for (std::size_t i = 0; i < kLargeSectionItems; ++i) {
            const int tooth = static_cast<int>(first_tooth) + step * static_cast<int>(i % 8);
            json item = {{"tooth", tooth}, {"values", {1 + i % 9, 2 + i % 7, 3 + i % 5}}};
            if (marked) item["bleeding"] = {tooth / 10 == 1 ? "mesiobuccal" : "distobuccal"};
            measurements.push_back(std::move(item));
        }
        return measurements;
    };
    json sections = json::array();
    sections.push_back({{"jaw", "upper"}, {"type", "poc"}, {"location", "buccal"}, {"measurements", items(18, -1, true)}});
    if (wrong_case_sibling) {
        sections.push_back({{"jaw", "upper"}, {"type", "POC"}, {"location", "buccal"}, {"measurements", items(21, 1, false)}});
    }
    return json{{"sections", sections}}.dump();
}

void BM_PerioTimeToFirstKey(benchmark::State& state) {
    PerioDialogFixture fixture;
    if (!fixture.app) {
        state.SkipWithError("no application");
        return;
    }
    const std::string perio_data = large_chart(state.range(0) != 0);
    state.counters["chart_MB"] = static_cast<double>(perio_data.size()) / 1e6;
    // The first input call stops the clock and cancels the run, which then ends before its
    // next tooth.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto first_input = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    fixture.sim->set_insert_policy([cancelled, first_input](std::size_t, std::uint32_t count) {
        if (!*first_input) *first_input = std::chrono::steady_clock::now();
        cancelled->store(true);
        return count;
    });
    for (auto _ : state) {
        cancelled->store(false);
        first_input->reset();
        const auto start = std::chrono::steady_clock::now();
        (void)fixture.enter(perio_data, true, cancelled);
        if (!*first_input) {
            state.SkipWithError("no input reached the dialog");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(**first_input - start).count());
    }
}
BENCHMARK(BM_PerioTimeToFirstKey)
    ->ArgName("wrong_case_sibling")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
