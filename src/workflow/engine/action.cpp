// The Action case: one UI step on the run's target window, with the run's text variables
// substituted into it and its pause after success.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "support/text.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/custom_action.hpp"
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

// The step's description with each "{{ name }}" of a text variable replaced, for the node's
// events; an unknown or non-text reference stays as written. The step executor itself never
// substitutes descriptions (its logs and linear results show them as written).
std::string substitute_description(std::string_view description, const executor::TextVariables& texts) {
    std::string out;
    std::size_t at = 0;
    while (at < description.size()) {
        const auto open = description.find("{{", at);
        const auto close = open == std::string_view::npos ? open : description.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = support::trim_unicode_whitespace(description.substr(open + 2, close - open - 2));
        out.append(description.substr(at, open - at));
        if (auto found = texts.find(std::string(name)); found != texts.end()) out.append(found->second);
        else out.append(description.substr(open, close + 2 - open));
        at = close + 2;
    }
    out.append(description.substr(std::min(at, description.size())));
    return out;
}

}  // namespace

runtime::Task<NodeResult> run_action(const ActionNode& node, WorkflowContext& ctx) {
    const auto texts = text_variables(ctx.variables);
    WorkflowStep step = executor::substitute_step_variables(node.step, texts);
    step.description = substitute_description(step.description, texts);
    const std::string id = action_node_id(step.description);
    ctx.emit_node_start(id, step.description);
    ctx.emit_thinking(step.description);

    if (node.performed_by.empty()) {
        auto job = [step, hwnd = ctx.target_hwnd] {
            return executor::perform_action_blocking(step, hwnd).map_error(&WorkflowError::step_failed);
        };
        const auto join_failed = runtime::join_error(&WorkflowError::step_failed);
        KELO_CO_TRY_VOID(co_await runtime::run_blocking_result(std::move(job), join_failed));
    } else {
        KELO_CO_TRY_VOID(co_await run_named_action(node.performed_by, ctx));
    }

    if (step.delay_ms > 0) co_await runtime::clock().sleep(std::chrono::milliseconds(step.delay_ms));
    ctx.emit_node_complete(id, step.description);
    ctx.emit_thinking(fmt::format("{} -- done", node.step.description));
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
