// Brings Exact from the open patient file to its "Add Perio Chart" dialog.
#pragma once

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio_nav {

// The custom action "prepare_perio_screen", run by the engine with the run's context.
runtime::Task<support::Result<void, WorkflowError>> prepare_perio_screen(WorkflowContext& ctx);

}  // namespace kelo::workflow::perio_nav
