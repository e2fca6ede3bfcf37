// What a blocking perio job's outcome means to the run: the job's cancellation is the run's
// Cancelled, its failure text a failed step carrying that text, and a job that threw a failed
// step that names the join error ("Task join error: {}").
//
//   auto job = [hwnd, layout] { return locate_perio_rows(hwnd, layout); };
//   KELO_CO_TRY(route, co_await run_blocking_job(std::move(job)));
//
// An aborted run never gets here: the abort unwinds the awaiting coroutine at the await.
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/cancel.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio {

// The job's own error: its cancellation is Cancelled, a text a step failure carrying the text.
WorkflowError map_blocking_error(JobError error);

// A job's outcome as the runtime gives it back (a job that threw fails with the runtime's join
// text, a failure like any other). A job that can see the cancelled flag reports a JobError;
// one that cannot, a text.
template <class T, class E>
support::Result<T, WorkflowError> map_blocking_result(support::Result<T, E> outcome) {
    return std::move(outcome).map_error([](E error) { return map_blocking_error(JobError(std::move(error))); });
}

support::Result<void, WorkflowError> map_blocking_unit_result(support::Result<void, JobError> outcome);

// What a job returns on success.
template <class F>
using BlockingValue = typename std::invoke_result_t<F>::value_type;

// Runs the job on the blocking pool and awaits its outcome, mapped as above.
template <class F>
auto run_blocking_job(F job) -> runtime::Task<support::Result<BlockingValue<F>, WorkflowError>> {
    auto outcome = co_await runtime::run_blocking_result(std::move(job));
    if constexpr (std::is_void_v<BlockingValue<F>>) {
        co_return map_blocking_unit_result(std::move(outcome));
    } else {
        co_return map_blocking_result(std::move(outcome));
    }
}

}  // namespace kelo::workflow::perio
