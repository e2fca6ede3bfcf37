// A starting desktop described as JSON, for the program (KELO_SIM_SCENARIO) and for tests.
// Windows are listed front to back; keys a desktop does not know are left for others (the
// simulated applications read their own). Its journals keep the last kJournalLimit entries, as
// the default desktop's do.
//
//   {
//     "screen": {"width": 1920, "height": 1080},
//     "processes": [{"pid": 4242, "executable": "C:\\Windows\\notepad.exe", "refuse_query": false}],
//     "windows": [
//       {"id": "main", "title": "Untitled - Notepad", "class_name": "Notepad", "pid": 4242,
//        "rect": [100, 100, 900, 700], "foreground": true,
//        "elements": [{"control_type": "edit", "name": "Text Editor", "automation_id": "15",
//                      "rect": [108, 131, 892, 692], "editable": true, "patterns": ["value"]}]},
//       {"title": "Save As", "owner": "main", "rect": [300, 200, 700, 450]}
//     ],
//     "programs": [{"name": "calc", "executable": "C:\\Windows\\System32\\calc.exe", "pid": 900,
//                   "delay_ms": 800, "window": {"title": "Calculator"}}],
//     "registry": [{"key": "HKCU\\Software\\Kelo", "name": "InstallId", "data": "…"}],
//     "machine_guid": "…", "no_machine_guid": false
//   }
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sim/desktop/desktop.hpp"
#include "support/result.hpp"

namespace kelo::sim::desktop {

// The largest scenario file read; a longer one fails as too large ("File too large").
inline constexpr std::size_t kMaxScenarioBytes = 16 * 1024 * 1024;

// The desktop the text describes, or the reader's message (with its position).
support::Result<std::shared_ptr<Desktop>, std::string> desktop_from_json(std::string_view text);
// The text of a scenario file, or "<file>: " and why it was not read: the system's reason, "not a
// regular file" for anything else (a folder, a FIFO, a device), "File too large" past
// kMaxScenarioBytes.
support::Result<std::string, std::string> read_scenario_file(const std::filesystem::path& file);
// The desktop a scenario file describes; a file that cannot be read fails as read_scenario_file.
support::Result<std::shared_ptr<Desktop>, std::string> load_desktop(const std::filesystem::path& file);

}  // namespace kelo::sim::desktop
