// The built-in perio charting workflow, as data: its definition and node tree. The work happens
// in the engine and in the custom actions the tree names ("format_perio_data",
// "prepare_perio_screen", "enter_perio_data", "confirm_perio_saved", and "save_perio_chart",
// which performs the OK Action node's click).
#pragma once

#include <string_view>

#include "workflow/types.hpp"

namespace kelo::workflow::perio {

inline constexpr std::string_view kPerioWorkflowId = "system-perio-charting";
inline constexpr std::string_view kPerioWorkflowName = "Perio Charting";

// The dialog's button that saves the chart, and the action that clicks it for the OK node.
inline constexpr std::string_view kSaveButtonName = "OK";
inline constexpr std::string_view kSaveButtonType = "button";
inline constexpr std::string_view kSaveChartAction = "save_perio_chart";

// Both date-times are set to the moment of building. Cannot fail.
WorkflowDefinition build_perio_charting_workflow();

}  // namespace kelo::workflow::perio
