#include "workflow/perio/format.hpp"

namespace kelo::workflow::perio {

runtime::Task<support::Result<void, WorkflowError>> format_perio_data(WorkflowContext& /*ctx*/) {
    co_return support::err(WorkflowError::step_failed("format_perio_data is not available yet"));
}

}  // namespace kelo::workflow::perio
