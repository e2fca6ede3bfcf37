// The program's own cost on top of UI Automation: reading a window of exactly 1,000 elements
// into a snapshot (a reader per call, as every operation makes one), and the relaxed search
// over that snapshot when only its last step finds the element. The simulated desktop answers
// each property read in-process, so the figures leave out the cross-process calls.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/api.hpp"
#include "sim/desktop/desktop.hpp"
#include "uia/element_selector.hpp"
#include "uia/tree.hpp"

namespace {

using namespace kelo;

// The window element, 9 panes of 10 groups of 10 list items: 1,000 elements, each with a
// name, automation id, class name and rectangle.
struct ThousandElementWindow {
    std::shared_ptr<sim::desktop::Desktop> desktop = sim::desktop::Desktop::create();
    platform::Hwnd window = desktop->add_window({.title = "Exact - Chart", .class_name = "ExactMain"});

    ThousandElementWindow() {
        auto& root = desktop->root(window);
        for (int p = 0; p < 9; ++p) {
            auto& pane = root.add("pane", fmt::format("Pane {}", p)).set_automation_id(fmt::format("pane{}", p));
            pane.set_class_name("Panel").set_rect({110, 140 + p * 60, 890, 190 + p * 60});
            for (int g = 0; g < 10; ++g) {
                auto& group = pane.add("group", fmt::format("Group {}-{}", p, g)).set_class_name("GroupBox");
                for (int i = 0; i < 10; ++i) {
                    group.add("list item", fmt::format("Item {}-{}-{}", p, g, i))
                        .set_automation_id(fmt::format("item{}{}{}", p, g, i))
                        .set_class_name("ListItem")
                        .set_rect({120 + i * 70, 150 + p * 60, 180 + i * 70, 170 + p * 60});
                }
            }
        }
        platform::set_api(desktop);
    }
    ~ThousandElementWindow() { platform::set_api(nullptr); }
};

void BM_UiaReadTree1000(benchmark::State& state) {
    ThousandElementWindow fixture;
    for (auto _ : state) {
        auto reader = uia::tree::UiaTreeReader::create();
        auto tree = uia::tree::read_tree(*reader, fixture.window);
        if (!tree || tree->element_count != 1000) {
            state.SkipWithError("the snapshot is not 1,000 elements");
            break;
        }
        benchmark::DoNotOptimize(tree->root);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_UiaReadTree1000)->Unit(benchmark::kMicrosecond);

void BM_UiaRelaxedSearch1000(benchmark::State& state) {
    ThousandElementWindow fixture;
    auto reader = uia::tree::UiaTreeReader::create();
    auto tree = uia::tree::read_tree(*reader, fixture.window);
    // The strict search, the reduced selector and the automation id alone all fail; the name
    // with the control type finds the very last element: four full traversals.
    const uia::ElementSelector selector{
        .name = "Item 8-9-9", .automation_id = "missing", .control_type = "list item", .parent = "Group 8-9", .index = 0};
    for (auto _ : state) {
        const uia::tree::UiaNode* found = tree->root.find_by_selector_relaxed(selector);
        if (!found || found->automation_id != "item899") {
            state.SkipWithError("the relaxed search did not find the last item");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_UiaRelaxedSearch1000)->Unit(benchmark::kMicrosecond);

}  // namespace
