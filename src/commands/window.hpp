// The window commands of the web interface: the windows an operator can pick, and a picture
// of one of them. Enumeration and capture run on the blocking pool, as every other desktop
// call does: a slow capture must not hold up the replies of other commands. Their registration
// (register_window_commands) sits with the bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/screenshot.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::window {

// Errors are the display texts the web interface receives; a blocking job that failed is
// "Task join error: {}".
runtime::Task<support::Result<std::vector<capture::screenshot::WindowInfo>, std::string>> get_windows();

runtime::Task<support::Result<capture::screenshot::WindowScreenshot, std::string>> capture_window_screenshot(
    std::int64_t hwnd);

// Registers "get_windows" and "capture_window_screenshot".
void register_window_commands(Registry& registry);

}  // namespace kelo::commands::window
