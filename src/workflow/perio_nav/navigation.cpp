#include "workflow/perio_nav/navigation.hpp"

namespace kelo::workflow::perio_nav {

runtime::Task<support::Result<void, WorkflowError>> prepare_perio_screen(WorkflowContext& /*ctx*/) {
    co_return support::err(WorkflowError::step_failed("prepare_perio_screen is not available yet"));
}

}  // namespace kelo::workflow::perio_nav
