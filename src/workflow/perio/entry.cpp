#include "workflow/perio/entry.hpp"

namespace kelo::workflow::perio {

runtime::Task<support::Result<void, WorkflowError>> enter_perio_data(WorkflowContext& /*ctx*/) {
    co_return support::err(WorkflowError::step_failed("enter_perio_data is not available yet"));
}

}  // namespace kelo::workflow::perio
