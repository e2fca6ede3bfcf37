// The engine's control-flow cases: Sequence, Condition, Loop, SetVariable and Message. They
// touch nothing outside the run: children, branches and bodies run through execute_node_boxed.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/text.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/condition.hpp"
#include "workflow/engine/log_target.hpp"

namespace kelo::workflow::engine {
namespace {

using nlohmann::json;

// The values a loop sets its item variable to, one per iteration.
support::Result<std::vector<json>, WorkflowError> loop_items(const LoopNode& node, WorkflowContext& ctx) {
    // Each case returns its values or fails with loop_failed before run_loop has started any
    // iteration.
    switch (node.kind.kind) {
        case LoopKind::Kind::ListVariable: {
            // The list is held by run_loop as its own vector, so a body that reassigns the list
            // variable changes neither the number of iterations nor the items still to come.
            auto list = ctx.get_array(node.kind.variable);
            if (!list) return support::err(WorkflowError::loop_failed(std::move(list).error()));
            ctx.emit_thinking(fmt::format("Iterating over {} items from '{}'", list->size(), node.kind.variable));
            return std::move(*list);
        }
        case LoopKind::Kind::Items: {
            ctx.emit_thinking(fmt::format("Iterating over {} items", node.kind.items.size()));
            std::vector<json> items;
            items.reserve(node.kind.items.size());
            // The items become JSON as they stand in the definition; no template is rendered here.
            for (const auto& item : node.kind.items) items.emplace_back(item);
            return items;
        }
        case LoopKind::Kind::Range: {
            const auto& name = node.kind.variable;
            const json* raw = ctx.get_variable(name);
            // Logged before the conversion, so that when get_positive_integer fails the log still
            // shows what the variable held, with None for an absent one.
            log::info(kTarget, "[Loop Range] count_variable='{}' raw_value={}", name,
                      raw == nullptr ? std::string("None") : fmt::format("Some({})", support::cut_value(value_debug(*raw))));
            auto count = ctx.get_positive_integer(name);
            if (!count) return support::err(WorkflowError::loop_failed(std::move(count).error()));
            log::info(kTarget, "[Loop Range] Resolved count={}, will loop 0..{}", *count, *count);
            ctx.emit_thinking(fmt::format("Looping {} times", *count));
            // The numbers are made one by one in the loop; only the count is needed here.
            return std::vector<json>{};
        }
    }
    // Every case above returns, so only a kind outside them gets here; the empty list then gives
    // run_loop zero iterations.
    return std::vector<json>{};
}

}  // namespace

// Runs the children strictly in order on the shared context, so a child sees the variables set by
// those before it. An empty Sequence completes at once.
runtime::Task<NodeResult> run_sequence(const SequenceNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    for (const auto& child : node.children) {
        auto done = co_await execute_node_boxed(child, ctx);
        // The first failed child ends the Sequence: later children do not run and no completion
        // event is sent.
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

runtime::Task<NodeResult> run_condition(const ConditionNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    // Evaluated once, before either branch runs, so a branch that changes the tested variables
    // cannot alter the choice. An evaluation error ends the node with no branch taken.
    KELO_CO_TRY(holds, evaluate_condition(node.condition, ctx.variables));
    ctx.emit_thinking(describe_condition(node.condition, holds));
    // Stays null when the condition is false and there is no else branch; the node then completes
    // successfully without running anything.
    const WorkflowNode* branch = nullptr;
    // then_branch is dereferenced unchecked, so a Condition must always have one. else_branch is
    // an optional around a pointer, hence the second dereference.
    if (holds) branch = &*node.then_branch;
    else if (node.else_branch) branch = &**node.else_branch;
    if (branch != nullptr) {
        auto done = co_await execute_node_boxed(*branch, ctx);
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

runtime::Task<NodeResult> run_loop(const LoopNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    KELO_CO_TRY(items, loop_items(node, ctx));

    const bool range = node.kind.kind == LoopKind::Kind::Range;
    // For a Range the list is empty, so this is 0 until the count is read below.
    std::uint64_t count = items.size();
    if (range) {
        // Read again: loop_items has checked it and logged it.
        count = ctx.get_positive_integer(node.kind.variable).value_or(0);
    }
    // The bound is fixed before the first iteration and i is local, so a body that overwrites the
    // count, item or index variable cannot lengthen or shorten the loop.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (range) {
            log::debug(kTarget, "[Loop Range] Iteration {}/{}", i, count);
            // A Range counts from zero: a count of 3 sets the item variable to 0, 1 and 2.
            ctx.set_variable(node.item_variable, json(i));
        } else {
            ctx.set_variable(node.item_variable, items[static_cast<std::size_t>(i)]);
        }
        // Set after the item, so if both names are the same the body sees the index. Neither
        // variable is removed after the loop.
        if (node.index_variable) ctx.set_variable(*node.index_variable, json(i));
        auto done = co_await execute_node_boxed(*node.body, ctx);
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

runtime::Task<NodeResult> run_set_variable(const SetVariableNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    // The value is stored as written in the definition; unlike a Message text, it does not go
    // through render_template here.
    ctx.set_variable(node.variable, json(node.value));
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

runtime::Task<NodeResult> run_message(const MessageNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    // Rendered when the node runs, so the text reflects variables set by earlier nodes.
    ctx.emit_message(ctx.render_template(node.message));
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
