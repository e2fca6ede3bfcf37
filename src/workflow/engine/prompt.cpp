// The Prompt case: the operator's answer to a question the run asks through the web interface,
// after which Exact is brought to the front again.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/utf.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/log_target.hpp"

namespace kelo::workflow::engine {
namespace {

constexpr std::string_view kWaitingForInput = "Waiting for your input...";
// A limit in bytes, not characters, and only for the thinking line.
constexpr std::size_t kAnswerShownBytes = 100;

using nlohmann::json;

// Best effort: a missing window or a failed call is ignored, and the question is still sent.
void bring_main_window_forward(const framework::App& app) {
    if (auto main = app.get_window("main")) {
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

// An answer of 100 bytes is shown whole; one of 101 is cut to a prefix of at most 100 bytes
// followed by "...".
std::string shown_answer(const std::string& answer) {
    if (answer.size() <= kAnswerShownBytes) return answer;
    return std::string(support::utf8_prefix(answer, kAnswerShownBytes)) + "...";
}

}  // namespace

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

    // The run is suspended here until an answer arrives. Receiving nothing means none will come,
    // and the node fails as cancelled.
    auto answer = co_await ctx.prompt_rx.receive();
    if (!answer) co_return support::err(WorkflowError::prompt_cancelled());

    ctx.emit_thinking(fmt::format("User responded: {}", shown_answer(*answer)));
    // The variable gets the full answer, not the shortened one, and is set before the focus step,
    // so it remains set if that step fails.
    ctx.set_variable(node.variable, json(*answer));

    log::debug(kTarget, "[Focus] Attempting to focus target app, main hwnd={}", ctx.target_hwnd);
    // The handle is copied into the job, so the pool thread never touches the run's context.
    auto focus = [hwnd = ctx.target_hwnd] { focus_target_window(hwnd); };
    auto focused = co_await runtime::run_blocking(std::move(focus));
    // focus_target_window returns nothing, so this catches only a job that did not finish, not a
    // window that stayed behind.
    if (!focused) {
        co_return support::err(WorkflowError::step_failed(fmt::format("Focus task join error: {}", focused.error())));
    }
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
