// The named actions of the built-in workflows, registered into the engine's table of custom
// actions under the names their definitions use. The perio charting workflow has four:
// "prepare_perio_screen" (the way to Exact's "Add Perio Chart" dialog), "format_perio_data" (the
// operator's summary of the dictated chart), "enter_perio_data" (the chart typed into the dialog)
// and "confirm_perio_saved" (the run's result once Exact has closed the dialog after OK).
//
// They are registered here, above both the chart entry (perio/) and the navigation (perio_nav/,
// which builds on the entry), so that the entry never reaches up into the navigation. The
// namespace is the catalogue's, workflow::registry (catalogue.hpp).
#pragma once

#include "workflow/engine/custom_action.hpp"

namespace kelo::workflow::registry {

void register_builtin_actions(engine::CustomActionTable& table);

}  // namespace kelo::workflow::registry
