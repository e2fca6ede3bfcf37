/*
 * Lists windows and captures one of them as base64 PNG for the web interface. Each command passes
 * through three layers: the handler decodes and builds JSON, a coroutine moves the work to the
 * blocking pool, and a `_blocking` helper does the desktop calls there and turns their errors into
 * text.
 */
#include "commands/window.hpp"

#include "commands/command_table.hpp"

#include <utility>

namespace kelo::commands::window {

namespace screenshot = capture::screenshot;
using support::err;

namespace {

support::Result<std::vector<screenshot::WindowInfo>, std::string> list_windows_blocking() {
    auto windows = screenshot::list_windows();
    if (!windows) return err(std::move(windows).error().into_text());
    return std::move(windows).value();
}

support::Result<screenshot::WindowScreenshot, std::string> capture_window_blocking(std::int64_t hwnd) {
    auto shot = screenshot::capture_window(hwnd);
    if (!shot) return err(std::move(shot).error().into_text());
    auto base64 = screenshot::encode_png_base64(shot->image);
    // The encoder's error is wrapped in an AgentError first, so that its text is produced the same
    // way as that of a failed capture.
    if (!base64) return err(error::AgentError(std::move(base64).error()).into_text());
    // Width and height are those of the window rectangle in `shot->info`; they are not read from
    // the encoded image.
    return screenshot::WindowScreenshot{std::move(base64).value(), shot->info.rect.width, shot->info.rect.height,
                                        std::move(shot->info.title)};
}

}  // namespace

runtime::Task<support::Result<std::vector<screenshot::WindowInfo>, std::string>> get_windows() {
    auto job = [] { return list_windows_blocking(); };
    co_return co_await runtime::run_blocking_result(std::move(job));
}

runtime::Task<support::Result<screenshot::WindowScreenshot, std::string>> capture_window_screenshot(std::int64_t hwnd) {
    // The handle is captured by value, since the job runs on another thread than the coroutine.
    auto job = [hwnd] { return capture_window_blocking(hwnd); };
    co_return co_await runtime::run_blocking_result(std::move(job));
}

void register_window_commands(Registry& registry) {
    registry.add("get_windows", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(windows, co_await get_windows());
        // Starting from an explicit array makes an empty window list answer [] where a default
        // JSON value would be null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& info : windows) list.push_back(info.to_json());
        co_return list;
    }));
    registry.add("capture_window_screenshot", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(shot, co_await capture_window_screenshot(hwnd));
        co_return shot.to_json();
    }));
}

}  // namespace kelo::commands::window
