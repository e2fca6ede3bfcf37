// The desktop the program starts on, on this machine: the simulated Windows desktop with the
// simulated Exact running and a patient file open; or, when KELO_SIM_SCENARIO names a JSON
// file, the desktop that file describes. Such a file may hold an "exact" member to run the
// simulated Exact on it:
//   "exact": {"patient": {"surname": "Smith", "given": "Jane", "date_of_birth": "14/03/1975"},
//             "pid": 4120, "process_readable": true, "maximized": true}
// ("patient": null, or no "patient", opens Exact with no patient file).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/sim/desktop.hpp"
#include "support/result.hpp"

namespace kelo::sim::exact {

inline constexpr std::string_view kScenarioVariable = "KELO_SIM_SCENARIO";

// The Windows desktop's own window at the back, and Exact in front of it.
std::shared_ptr<platform::sim::Desktop> default_desktop();

// A scenario's desktop, with the simulated Exact on it when the text asks for it.
support::Result<std::shared_ptr<platform::sim::Desktop>, std::string> desktop_from_scenario(std::string_view text);

// Builds the starting desktop (KELO_SIM_SCENARIO, else the default) and installs it as the
// platform backend. Fails with "KELO_SIM_SCENARIO: " and what is wrong with the file.
support::Result<void, std::string> install_default_desktop();

}  // namespace kelo::sim::exact
