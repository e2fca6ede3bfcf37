// The built-in perio charting workflow, as data: its definition and node tree. The work happens
// in the engine and in the three custom actions the tree names ("format_perio_data",
// "prepare_perio_screen", "enter_perio_data").
#pragma once

#include <string_view>

#include "workflow/types.hpp"

namespace kelo::workflow::perio {

inline constexpr std::string_view kPerioWorkflowId = "system-perio-charting";
inline constexpr std::string_view kPerioWorkflowName = "Perio Charting";

// Both date-times are set to the moment of building. Cannot fail.
WorkflowDefinition build_perio_charting_workflow();

}  // namespace kelo::workflow::perio
