// Types the dictated chart into Exact's open "Add Perio Chart" dialog.
#pragma once

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio {

// The custom action "enter_perio_data", run by the engine with the run's context.
runtime::Task<support::Result<void, WorkflowError>> enter_perio_data(WorkflowContext& ctx);

}  // namespace kelo::workflow::perio
