// The engine's common frame and its control-flow cases: Sequence, Condition, Loop, SetVariable,
// Message and Prompt. The cases that drive the desktop (Action, Capture, CustomAction) and those
// that call out (LlmCall, SubWorkflow) live in their own files.

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/log.hpp"
#include "workflow/call_nodes.hpp"
#include "workflow/desktop_nodes.hpp"
#include "workflow/engine.hpp"
#include "workflow/text_cut.hpp"

namespace kelo::workflow::engine {
namespace {

constexpr std::string_view kTarget = "kelo_lib::workflow::engine";
// Stands in for the node's own description in the start event and the thinking line; the
// completion event uses the description again.
constexpr std::string_view kWaitingForInput = "Waiting for your input...";
constexpr std::size_t kAnswerShownBytes = 100;

using nlohmann::json;

// Children run strictly one after another on the same context, so each sees the variables set by
// those before it. The first failure is returned as it is, which skips the remaining children and
// the completion event. An empty sequence simply completes.
runtime::Task<NodeResult> run_sequence(const SequenceNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    for (const auto& child : node.children) {
        auto done = co_await execute_node_boxed(child, ctx);
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

// The condition is evaluated once, before either branch runs, so changes the branch makes to the
// variable cannot alter the choice. An evaluation error ends the node with no branch run.
runtime::Task<NodeResult> run_condition(const ConditionNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    KELO_CO_TRY(holds, evaluate_condition(node.condition, ctx.variables));
    ctx.emit_thinking(describe_condition(node.condition, holds));
    // Stays null when the condition is false and there is no else branch; the node then completes
    // successfully without running anything.
    const WorkflowNode* branch = nullptr;
    // The then branch is dereferenced unchecked and must be present. The else branch is an
    // optional around a pointer, hence the double dereference below.
    if (holds) branch = &*node.then_branch;
    else if (node.else_branch) branch = &**node.else_branch;
    if (branch != nullptr) {
        auto done = co_await execute_node_boxed(*branch, ctx);
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

// The values a loop sets its item variable to, one per iteration.
support::Result<std::vector<json>, WorkflowError> loop_items(const LoopNode& node, WorkflowContext& ctx) {
    switch (node.kind.kind) {
        case LoopKind::Kind::ListVariable: {
            auto list = ctx.get_array(node.kind.variable);
            if (!list) return support::err(WorkflowError::loop_failed(std::move(list).error()));
            ctx.emit_thinking(fmt::format("Iterating over {} items from '{}'", list->size(), node.kind.variable));
            // Handed over by value, so a body that overwrites the list variable changes neither
            // the items nor the number of iterations.
            return std::move(*list);
        }
        case LoopKind::Kind::Items: {
            ctx.emit_thinking(fmt::format("Iterating over {} items", node.kind.items.size()));
            std::vector<json> items;
            items.reserve(node.kind.items.size());
            // Literal items become JSON values as written; no template is rendered in them.
            for (const auto& item : node.kind.items) items.emplace_back(item);
            return items;
        }
        case LoopKind::Kind::Range: {
            const auto& name = node.kind.variable;
            const json* raw = ctx.get_variable(name);
            log::info(kTarget, "[Loop Range] count_variable='{}' raw_value={}", name,
                      raw == nullptr ? std::string("None") : fmt::format("Some({})", value_debug(*raw)));
            auto count = ctx.get_positive_integer(name);
            // A count that cannot be resolved fails the node here, before the first iteration.
            if (!count) return support::err(WorkflowError::loop_failed(std::move(count).error()));
            log::info(kTarget, "[Loop Range] Resolved count={}, will loop 0..{}", *count, *count);
            ctx.emit_thinking(fmt::format("Looping {} times", *count));
            // The numbers are made one by one in the loop; only the count is needed here.
            return std::vector<json>{};
        }
    }
    return std::vector<json>{};
}

// Runs the body once per item or number, in order, and stops at the first failure. The item and
// index variables are ordinary run variables: they are not removed afterwards, so later nodes see
// the values of the last iteration, and with zero iterations they are never set.
runtime::Task<NodeResult> run_loop(const LoopNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    KELO_CO_TRY(items, loop_items(node, ctx));

    const bool range = node.kind.kind == LoopKind::Kind::Range;
    // Right for the two list kinds; a range returns an empty vector and gets its count below.
    std::uint64_t count = items.size();
    if (range) {
        // Read again: loop_items has checked it and logged it.
        count = ctx.get_positive_integer(node.kind.variable).value_or(0);
    }
    // The count is fixed before the first pass. A range of 3 sets the item variable to 0, 1 and 2,
    // never 3.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (range) {
            log::debug(kTarget, "[Loop Range] Iteration {}/{}", i, count);
            ctx.set_variable(node.item_variable, json(i));
        } else {
            ctx.set_variable(node.item_variable, items[static_cast<std::size_t>(i)]);
        }
        // Set after the item variable, so if both have the same name the index wins. In a range
        // the two hold the same number.
        if (node.index_variable) ctx.set_variable(*node.index_variable, json(i));
        // The body passes through execute_node, whose cancellation check therefore runs at every
        // iteration and stops even a long loop between passes.
        auto done = co_await execute_node_boxed(*node.body, ctx);
        if (!done) co_return done;
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

// The value is stored as written, without rendering templates, unlike the text of a message or
// prompt.
runtime::Task<NodeResult> run_set_variable(const SetVariableNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    ctx.set_variable(node.variable, json(node.value));
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

runtime::Task<NodeResult> run_message(const MessageNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(node.description);
    // Rendered when the node runs, so a message inside a loop is built from the variables of the
    // current iteration.
    ctx.emit_message(ctx.render_template(node.message));
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

// Best effort: a missing window or a refused focus is ignored, since the question can still be
// asked and answered.
void bring_main_window_forward(const framework::App& app) {
    if (auto main = app.get_window("main")) {
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

// Shortens only what the thinking line shows; run_prompt stores the whole answer. An answer of 100
// bytes is shown in full, one of 101 becomes a prefix followed by three dots.
std::string shown_answer(const std::string& answer) {
    if (answer.size() <= kAnswerShownBytes) return answer;
    return std::string(utf8_prefix(answer, kAnswerShownBytes)) + "...";
}

// Asks the user a question and suspends the run until the answer arrives, then stores it and gives
// the focus back to the target application, so that the next desktop step finds it in front.
runtime::Task<NodeResult> run_prompt(const PromptNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, kWaitingForInput);
    ctx.emit_thinking(kWaitingForInput);
    const std::string text = ctx.render_template(node.message);
    bring_main_window_forward(ctx.app);

    WorkflowPromptPayload payload;
    payload.execution_id = ctx.execution_id;
    payload.message = text;
    payload.options = node.options;
    payload.prompt_type = node.prompt_type;
    emit_workflow_event(ctx.app, kEventPrompt, payload.to_json());

    auto answer = co_await ctx.prompt_rx.receive();
    // A receive without a value means no answer will come: the node fails, the variable stays
    // unset and the target is not refocused.
    if (!answer) co_return support::err(WorkflowError::prompt_cancelled());

    ctx.emit_thinking(fmt::format("User responded: {}", shown_answer(*answer)));
    ctx.set_variable(node.variable, json(*answer));

    log::debug(kTarget, "[Focus] Attempting to focus target app, main hwnd={}", ctx.target_hwnd);
    // Captures a copy of the window handle, so the job on the pool never touches the context.
    auto focus = [hwnd = ctx.target_hwnd] { focus_target_window(hwnd); };
    // Focusing blocks and waits, so it runs on the blocking pool. Only a failure of the job itself
    // is reported here; focus_target_window returns nothing, so an unsuccessful focus does not
    // stop the run.
    auto focused = co_await runtime::run_blocking(std::move(focus));
    if (!focused) {
        co_return support::err(WorkflowError::step_failed(fmt::format("Focus task join error: {}", focused.error())));
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace

// The single entry for every node, at any depth, which is what makes one cancellation check enough
// for the whole tree. A node already running is not interrupted by it. The cases borrow the node
// and the context by reference, so both must outlive the call.
runtime::Task<NodeResult> execute_node(const WorkflowNode& node, WorkflowContext& ctx) {
    // A context without a flag counts as not cancelled.
    if (ctx.cancelled && ctx.cancelled->load()) co_return support::err(WorkflowError::cancelled());

    if (const auto* n = node.get<SequenceNode>()) co_return co_await run_sequence(*n, ctx);
    if (const auto* n = node.get<ConditionNode>()) co_return co_await run_condition(*n, ctx);
    if (const auto* n = node.get<LoopNode>()) co_return co_await run_loop(*n, ctx);
    if (const auto* n = node.get<SetVariableNode>()) co_return co_await run_set_variable(*n, ctx);
    if (const auto* n = node.get<MessageNode>()) co_return co_await run_message(*n, ctx);
    if (const auto* n = node.get<PromptNode>()) co_return co_await run_prompt(*n, ctx);
    if (const auto* n = node.get<ActionNode>()) co_return co_await run_action(*n, ctx);
    if (const auto* n = node.get<CaptureNode>()) co_return co_await run_capture(*n, ctx);
    if (const auto* n = node.get<LlmCallNode>()) co_return co_await run_llm_call(*n, ctx);
    if (const auto* n = node.get<CustomActionNode>()) co_return co_await run_custom_action(*n, ctx);
    if (const auto* n = node.get<SubWorkflowNode>()) co_return co_await run_sub_workflow(*n, ctx);
    // Reached only by a node of none of the kinds above, which succeeds without sending events.
    co_return NodeResult{};
}

runtime::Task<NodeResult> execute_node_boxed(const WorkflowNode& node, WorkflowContext& ctx) {
    co_return co_await execute_node(node, ctx);
}

}  // namespace kelo::workflow::engine
