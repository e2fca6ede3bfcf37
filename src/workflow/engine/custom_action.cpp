// The CustomAction case: the program's named built-in actions, dispatched on the exact name.

#include <fmt/format.h>

#include "workflow/engine/cases.hpp"
#include "workflow/perio/entry.hpp"
#include "workflow/perio/format.hpp"
#include "workflow/perio_nav/navigation.hpp"

namespace kelo::workflow::engine {
namespace {

bool is_cancelled(const WorkflowContext& ctx) { return ctx.cancelled && ctx.cancelled->load(); }

runtime::Task<NodeResult> dispatch(const std::string& action, WorkflowContext& ctx) {
    if (action == "prepare_perio_screen") {
        if (is_cancelled(ctx)) co_return support::err(WorkflowError::cancelled());
        co_return co_await perio_nav::prepare_perio_screen(ctx);
    }
    if (action == "format_perio_data") co_return co_await perio::format_perio_data(ctx);
    if (action == "enter_perio_data") {
        if (is_cancelled(ctx)) co_return support::err(WorkflowError::cancelled());
        co_return co_await perio::enter_perio_data(ctx);
    }
    co_return support::err(WorkflowError::step_failed(fmt::format("Unknown custom action: {}", action)));
}

}  // namespace

runtime::Task<NodeResult> run_custom_action(const CustomActionNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    auto done = co_await dispatch(node.action, ctx);
    if (!done) co_return done;
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
