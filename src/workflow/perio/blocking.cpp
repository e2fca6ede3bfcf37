#include "workflow/perio/blocking.hpp"

namespace kelo::workflow::perio {

WorkflowError map_blocking_error(JobError error) {
    if (error.is_cancelled()) return WorkflowError::cancelled();
    return WorkflowError::step_failed(error.text());
}

WorkflowError map_join_error(const std::string& text) {
    return WorkflowError::step_failed("Task join error: " + text);
}

support::Result<void, WorkflowError> map_blocking_unit_result(BlockingJoin<void> joined) {
    if (!joined) return support::err(map_join_error(joined.error()));
    auto outcome = std::move(joined).value();
    if (!outcome) return support::err(map_blocking_error(std::move(outcome).error()));
    return {};
}

}  // namespace kelo::workflow::perio
