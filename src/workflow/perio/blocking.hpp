// What a blocking perio job's outcome means to the run: the job's cancellation is the run's
// Cancelled, its failure text a failed step carrying that text, and a job that threw a failed
// step that names the join error.
//
//   auto job = [hwnd, layout] { return locate_perio_rows(hwnd, layout); };
//   auto joined = co_await runtime::run_blocking(std::move(job));
//   KELO_TRY(route, map_blocking_result(std::move(joined)));
//
// An aborted run never gets here: the abort unwinds the awaiting coroutine at the await.
#pragma once

#include <string>
#include <utility>

#include "support/result.hpp"
#include "workflow/cancel.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio {

// The job's own error: its cancellation is Cancelled, a text a step failure carrying the text.
WorkflowError map_blocking_error(JobError error);
// The runtime's text for a job that threw: the step failure "Task join error: {}".
WorkflowError map_join_error(const std::string& text);

// A job that can see the cancelled flag reports a JobError; one that cannot, a text.
template <class T>
using BlockingJoin = support::Result<support::Result<T, JobError>, std::string>;

template <class T, class E>
support::Result<T, WorkflowError> map_blocking_result(support::Result<support::Result<T, E>, std::string> joined) {
    if (!joined) return support::err(map_join_error(joined.error()));
    auto outcome = std::move(joined).value();
    if (!outcome) return support::err(map_blocking_error(JobError(std::move(outcome).error())));
    return std::move(outcome).value();
}

support::Result<void, WorkflowError> map_blocking_unit_result(BlockingJoin<void> joined);

}  // namespace kelo::workflow::perio
