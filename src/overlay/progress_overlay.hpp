// The progress overlay: a small always-on-top window near the top-right corner of the primary
// screen that shows the web interface in its overlay mode while a workflow runs. Its label is
// its only state: at most one exists, and opening while one is open leaves it as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "support/result.hpp"

namespace kelo::overlay {

inline constexpr std::string_view kOverlayLabel = "progress-overlay";

// The window the overlay is created as: address, title, geometry and attributes. The x
// position follows the primary monitor (1200 when it is unknown).
framework::WindowConfig progress_overlay_config(const framework::App& app, std::string_view workflow_name,
                                                std::uint64_t total_nodes, std::string_view execution_id);

// Opens the overlay unless one is open already. Fails with
// "Failed to create overlay window: {}" when the framework refuses the window.
support::Result<void, std::string> open_progress_overlay(const framework::App& app, std::string_view workflow_name,
                                                         std::uint64_t total_nodes, std::string_view execution_id);

// Closes the overlay when it is open; nothing otherwise. Never fails.
void close_progress_overlay(const framework::App& app);

}  // namespace kelo::overlay
