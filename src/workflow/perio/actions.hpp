// The perio charting workflow's named actions, registered into the engine's table of custom
// actions under the names its definition uses: "prepare_perio_screen" (the way to Exact's "Add
// Perio Chart" dialog), "format_perio_data" (the operator's summary of the dictated chart),
// "enter_perio_data" (the chart typed into the dialog) and "confirm_perio_saved" (the run's
// result once Exact has closed the dialog after OK).
#pragma once

#include "workflow/engine/custom_action.hpp"

namespace kelo::workflow::perio {

void register_perio_actions(engine::CustomActionTable& table);

}  // namespace kelo::workflow::perio
