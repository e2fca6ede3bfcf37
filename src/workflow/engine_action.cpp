// The Action case: one UI step on the run's target window, with the run's text variables
// substituted into it and its pause after success.
//
// g++ 12 reports Asio's coroutine frames as freed with a mismatched operator delete; Asio
// allocates and frees them with its own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "workflow/desktop_nodes.hpp"
#include "workflow/executor/blocking.hpp"
#include "workflow/executor/executor.hpp"

namespace kelo::workflow::engine {
namespace {

// Only text variables can stand in a step; a reference to any other value stays as written.
executor::TextVariables text_variables(const VariableMap& variables) {
    executor::TextVariables texts;
    for (const auto& [name, value] : variables) {
        if (value.is_string()) texts.emplace(name, value.get<std::string>());
    }
    return texts;
}

}  // namespace

runtime::Task<NodeResult> run_action(const ActionNode& node, WorkflowContext& ctx) {
    const WorkflowStep step = executor::substitute_step_variables(node.step, text_variables(ctx.variables));
    const std::string id = action_node_id(step.description);
    ctx.emit_node_start(id, step.description);
    ctx.emit_thinking(step.description);

    auto job = [step, hwnd = ctx.target_hwnd] { return executor::perform_action_blocking(step, hwnd); };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return support::err(WorkflowError::step_failed(fmt::format("Task join error: {}", joined.error())));
    if (!*joined) co_return support::err(WorkflowError::step_failed(std::move(*joined).error()));

    if (step.delay_ms > 0) co_await runtime::clock().sleep(std::chrono::milliseconds(step.delay_ms));
    ctx.emit_node_complete(id, step.description);
    ctx.emit_thinking(fmt::format("{} -- done", node.step.description));
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
