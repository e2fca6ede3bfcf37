/*
 * Shows a workflow's progress in one small window near the top right of the primary monitor.
 * Opening and closing find that window by the same label, kOverlayLabel, so no handle is kept
 * between calls. The workflow's name, node count and execution id reach the page through the URL's
 * query.
 */
#include "overlay/progress_overlay.hpp"

#include <fmt/format.h>

namespace kelo::overlay {
namespace {

constexpr double kWidth = 360;
constexpr double kHeight = 96;
constexpr double kMargin = 16;
constexpr double kUnknownMonitorX = 1200;

// Only blanks are encoded: the web interface reads the name back as it was.
std::string encode_blanks(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ' ') out += "%20";
        else out += c;
    }
    return out;
}

double overlay_x(const framework::App& app) {
    const auto monitor = app.primary_monitor();
    // Written as a negated comparison so that a NaN scale is caught along with zero and negative
    // ones before the division.
    if (!monitor || !(monitor->scale_factor > 0)) return kUnknownMonitorX;
    // The monitor's width is divided by its scale to match the window's units: 2880 at scale 2
    // gives 1440 - 360 - 16 = 1064.
    return static_cast<double>(monitor->width) / monitor->scale_factor - kWidth - kMargin;
}

}  // namespace

framework::WindowConfig progress_overlay_config(const framework::App& app, std::string_view workflow_name,
                                                std::uint64_t total_nodes, std::string_view execution_id) {
    framework::WindowConfig config;
    config.label = std::string(kOverlayLabel);
    config.url = fmt::format("index.html?overlay=true&name={}&total={}&eid={}", encode_blanks(workflow_name),
                             total_nodes, execution_id);
    config.title = "Kelo Progress";
    config.width = kWidth;
    config.height = kHeight;
    config.x = overlay_x(app);
    config.y = kMargin;
    config.decorations = false;
    config.resizable = false;
    config.transparent = true;
    config.always_on_top = true;
    config.always_on_bottom = false;
    config.skip_taskbar = true;
    // The overlay opens without taking the focus from the window the user is working in.
    config.focused = false;
    config.webview_transparent = true;
    config.webview_focus = false;
    return config;
}

support::Result<void, std::string> open_progress_overlay(const framework::App& app, std::string_view workflow_name,
                                                         std::uint64_t total_nodes, std::string_view execution_id) {
    // An overlay already open counts as success and is left alone, so it keeps the name, total and
    // id it was opened with.
    if (app.get_window(kOverlayLabel)) return {};
    auto created = app.create_window(progress_overlay_config(app, workflow_name, total_nodes, execution_id));
    if (!created) return support::err(fmt::format("Failed to create overlay window: {}", created.error()));
    return {};
}

void close_progress_overlay(const framework::App& app) {
    // Without an open overlay this does nothing, and a failed close is deliberately ignored.
    if (auto window = app.get_window(kOverlayLabel)) (void)window->close();
}

}  // namespace kelo::overlay
