// The window commands of the web interface: the windows an operator can pick, and a picture
// of one of them. They run directly on a worker of the asynchronous runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/screenshot.hpp"
#include "support/result.hpp"

namespace kelo::commands::window {

// Errors are the display texts the web interface receives.
support::Result<std::vector<capture::screenshot::WindowInfo>, std::string> get_windows();

support::Result<capture::screenshot::WindowScreenshot, std::string> capture_window_screenshot(std::int64_t hwnd);

}  // namespace kelo::commands::window
