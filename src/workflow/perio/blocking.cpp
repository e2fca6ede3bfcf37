/*
 * Translates job errors into run errors, testing for cancellation first so that a cancelled job is
 * never reported as a failed step.
 */
#include "workflow/perio/blocking.hpp"

namespace kelo::workflow::perio {

WorkflowError map_blocking_error(JobError error) {
    if (error.is_cancelled()) return WorkflowError::cancelled();
    return WorkflowError::step_failed(error.text());
}

support::Result<void, WorkflowError> map_blocking_unit_result(support::Result<void, JobError> outcome) {
    return map_blocking_result(std::move(outcome));
}

}  // namespace kelo::workflow::perio
