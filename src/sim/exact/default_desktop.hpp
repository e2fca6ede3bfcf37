// The desktop the program starts on, on this machine: the simulated Windows desktop with the
// simulated Exact running and a patient file open on its "Details" tab; or, when
// KELO_SIM_SCENARIO names a JSON file, the desktop that file describes. Such a file may hold an
// "exact" member to run the simulated Exact on it:
//   "exact": {"patient": {"surname": "Smith", "given": "Jane", "date_of_birth": "14/03/1975"},
//             "pid": 4120, "process_readable": true, "maximized": true,
//             "screen": "other_tab",            // or "no_patient", "perio_page", "dialog"
//             "chart_tabs": "combined",         // or "separate"
//             "dialog_tab": "upper_lower",      // or "upper", "lower", "notes"
//             "upper_top": "buccal", "lower_top": "buccal",   // or "palatal", "lingual"
//             "missing_teeth": [18, 28],
//             "popup": "Medical Alert",         // an unrelated popup in front
//             "chart_file": "/tmp/charts.jsonl", // where OK appends the saved chart
//             "delay_ms": {"open_dialog": 800}, "suppress": ["rows"],
//             "ignore_keys_after_click_ms": 300, "close_dialog_after_keys": 40}
// ("patient": null, or no "patient", opens Exact with no patient file; the steps named in
// "delay_ms" and "suppress" are patient_tab, chart_tabs, open_dialog, dialog_tab and rows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sim/desktop/desktop.hpp"
#include "support/result.hpp"

namespace kelo::sim::exact {

inline constexpr std::string_view kScenarioVariable = "KELO_SIM_SCENARIO";

// The bound of the default desktop's journals, as of a scenario's.
using sim::desktop::kJournalLimit;

// The Windows desktop's own window at the back, and Exact in front of it; its journals keep
// the last kJournalLimit entries.
std::shared_ptr<sim::desktop::Desktop> default_desktop();

// A scenario's desktop, with the simulated Exact on it when the text asks for it.
support::Result<std::shared_ptr<sim::desktop::Desktop>, std::string> desktop_from_scenario(std::string_view text);

// Builds the starting desktop (KELO_SIM_SCENARIO, else the default), which keeps its credentials
// and registry values in sim::desktop::default_state_folder(), and installs it as the platform
// backend. Fails with "KELO_SIM_SCENARIO: " and what is wrong with the file.
support::Result<void, std::string> install_default_desktop();

}  // namespace kelo::sim::exact
