// The CustomAction case: the action of the node's exact name, from the table the application
// manages.

#include <utility>

#include <fmt/format.h>

#include "workflow/engine/cases.hpp"
#include "workflow/engine/custom_action.hpp"

namespace kelo::workflow::engine {

void CustomActionTable::add(std::string name, CustomAction action) {
    actions_.insert_or_assign(std::move(name), std::move(action));
}

const CustomAction* CustomActionTable::find(std::string_view name) const {
    const auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : &it->second;
}

runtime::Task<NodeResult> run_named_action(std::string_view name, WorkflowContext& ctx) {
    // The table is held for as long as its action runs.
    const auto table = ctx.app.state<CustomActionTable>();
    const CustomAction* action = table ? table->find(name) : nullptr;
    if (action == nullptr) {
        co_return support::err(WorkflowError::step_failed(fmt::format("Unknown custom action: {}", name)));
    }
    auto run = (*action)(ctx);
    co_return co_await std::move(run);
}

runtime::Task<NodeResult> run_custom_action(const CustomActionNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    auto done = co_await run_named_action(node.action, ctx);
    if (!done) co_return done;
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
