// The program's own cost of one desktop-agent step on a 1920 x 1080 simulated screen: the
// full-screen capture, its PNG encoding in Base64, the target window's element tree as text,
// and the model request with its body written out. The model's own time is not part of it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/vision/prompts.hpp"
#include "capture/screenshot.hpp"
#include "commands/agent/commands.hpp"
#include "llm/provider.hpp"
#include "llm/providers/google.hpp"
#include "platform/api.hpp"
#include "sim/desktop/desktop.hpp"

namespace {

using namespace kelo;

// An editor window in front of a second window, with a menu bar, a toolbar and a text area.
struct EditorDesktop {
    std::shared_ptr<sim::desktop::Desktop> desktop;
    platform::Hwnd behind;
    platform::Hwnd editor;

    explicit EditorDesktop(sim::desktop::Desktop::Options options = {})
        : desktop(sim::desktop::Desktop::create(std::move(options))),
          behind(desktop->add_window({.title = "Inbox - Mail", .rect = {0, 0, 1400, 1000}})),
          editor(desktop->add_window({.title = "Untitled - Notepad", .rect = {200, 100, 1700, 1000}})) {
        auto& root = desktop->root(editor);
        auto& menu = root.add("menu bar", "Application").set_rect({208, 131, 1692, 151});
        for (int i = 0; i < 8; ++i) menu.add("menu item", fmt::format("Menu {}", i)).set_rect({210 + i * 60, 131, 265 + i * 60, 151});
        auto& tools = root.add("tool bar", "Tools").set_rect({208, 151, 1692, 181});
        for (int i = 0; i < 30; ++i) {
            tools.add("button", fmt::format("Tool {}", i)).set_automation_id(fmt::format("tool{}", i)).set_rect({210 + i * 40, 153, 245 + i * 40, 179});
        }
        root.add("edit", "Text Editor").set_editable(true).set_rect({208, 181, 1692, 980}).set_value("Dear patient,");
        platform::set_api(desktop);
    }
    ~EditorDesktop() { platform::set_api(nullptr); }
};

// As a task run does it: one capturer keeps the picture and the encoding buffers for all steps.
void BM_AgentStepOwnCost1080p(benchmark::State& state) {
    EditorDesktop fixture;
    capture::screenshot::ScreenCapturer capturer;
    std::size_t request_bytes = 0;
    for (auto _ : state) {
        auto png = capturer.capture_png_base64();
        auto tree = commands::agent::read_uia_tree_text_blocking(fixture.editor);
        if (!png || !tree) {
            state.SkipWithError("the step's screen could not be captured or read");
            break;
        }
        const std::string step = agent::vision::build_step_prompt("Write a greeting", std::nullopt, {});
        auto request = llm::LlmRequest::with_images(std::string(agent::vision::AGENT_SYSTEM_PROMPT),
                                                    agent::vision::build_screen_message(*tree, step), {*png}, 1024);
        const std::string body = llm::providers::google::to_json(llm::providers::google::request_body(std::move(request))).dump();
        request_bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["request_bytes"] = static_cast<double>(request_bytes);
}
BENCHMARK(BM_AgentStepOwnCost1080p)->Unit(benchmark::kMillisecond);

// The parts of a step, apart: the capture (most of it the simulated GDI composing the screen),
// the PNG and Base64 encoding of the captured picture, and the tree text with the request body.
void BM_AgentStepCapture1080p(benchmark::State& state) {
    EditorDesktop fixture;
    capture::screenshot::ScreenCapturer capturer;
    for (auto _ : state) {
        auto image = capturer.capture();
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_AgentStepCapture1080p)->Unit(benchmark::kMillisecond);

void BM_AgentStepEncode1080p(benchmark::State& state) {
    EditorDesktop fixture;
    auto image = capture::screenshot::capture_screen();
    if (!image) {
        state.SkipWithError("the screen could not be captured");
        return;
    }
    capture::screenshot::PngBuffer buffer;
    for (auto _ : state) {
        auto png = capture::screenshot::encode_png_base64(*image, buffer);
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_AgentStepEncode1080p)->Unit(benchmark::kMillisecond);

// The screen job of a step (capture, PNG and Base64 on one blocking thread) at a screen of
// width x height: the one wait of a run that a stop does not cut short, since the job cannot be
// ended part-way.
void BM_AgentStepScreenJob(benchmark::State& state) {
    EditorDesktop fixture({.screen_width = static_cast<std::int32_t>(state.range(0)),
                           .screen_height = static_cast<std::int32_t>(state.range(1))});
    capture::screenshot::ScreenCapturer capturer;
    for (auto _ : state) {
        auto png = capturer.capture_png_base64();
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_AgentStepScreenJob)->Args({1920, 1080})->Args({7680, 4320})->Unit(benchmark::kMillisecond);

void BM_AgentStepTreeAndRequest(benchmark::State& state) {
    EditorDesktop fixture;
    auto image = capture::screenshot::capture_screen();
    if (!image) {
        state.SkipWithError("the screen could not be captured");
        return;
    }
    auto png = capture::screenshot::encode_png_base64(*image);
    if (!png) {
        state.SkipWithError("the screen could not be encoded");
        return;
    }
    for (auto _ : state) {
        auto tree = commands::agent::read_uia_tree_text_blocking(fixture.editor);
        const std::string step = agent::vision::build_step_prompt("Write a greeting", std::nullopt, {});
        auto request = llm::LlmRequest::with_images(std::string(agent::vision::AGENT_SYSTEM_PROMPT),
                                                    agent::vision::build_screen_message(tree ? *tree : std::string(), step),
                                                    {*png}, 1024);
        const std::string body = llm::providers::google::to_json(llm::providers::google::request_body(std::move(request))).dump();
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_AgentStepTreeAndRequest)->Unit(benchmark::kMillisecond);

}  // namespace
