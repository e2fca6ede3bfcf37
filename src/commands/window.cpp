#include "commands/window.hpp"

#include <utility>

namespace kelo::commands::window {

namespace screenshot = capture::screenshot;
using support::err;

support::Result<std::vector<screenshot::WindowInfo>, std::string> get_windows() {
    auto windows = screenshot::list_windows();
    if (!windows) return err(std::move(windows).error().into_text());
    return std::move(windows).value();
}

support::Result<screenshot::WindowScreenshot, std::string> capture_window_screenshot(std::int64_t hwnd) {
    auto shot = screenshot::capture_window(hwnd);
    if (!shot) return err(std::move(shot).error().into_text());
    auto base64 = screenshot::encode_png_base64(shot->image);
    if (!base64) return err(error::AgentError(std::move(base64).error()).into_text());
    return screenshot::WindowScreenshot{std::move(base64).value(), shot->info.rect.width, shot->info.rect.height,
                                        std::move(shot->info.title)};
}

}  // namespace kelo::commands::window
