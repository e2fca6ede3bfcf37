// Reads the dictated chart and writes its summary for the operator.
#pragma once

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio {

// The custom action "format_perio_data", run by the engine with the run's context.
runtime::Task<support::Result<void, WorkflowError>> format_perio_data(WorkflowContext& ctx);

}  // namespace kelo::workflow::perio
