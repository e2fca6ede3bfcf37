/*
 * Carries a workflow run from its start request to its completion event, and lets a cancel or a
 * prompt answer reach it on the way. prepare_run spawns the run's task behind a one-entry gate and
 * registers it; launch_run announces the run and pushes its inputs through the gate;
 * run_workflow_task then executes the node tree. The task and cancel_workflow share the
 * `completed` flag, and whichever turns it true first reports the end. The `announce` phase
 * settles who reports a cancel that falls during the announcement.
 */
#include "commands/workflow_run.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/workflow_log_target.hpp"
#include "commands/workflow_start.hpp"
#include "framework/log_text.hpp"
#include "log/log.hpp"
#include "overlay/progress_overlay.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "support/uuid.hpp"
#include "system/desktop_lock.hpp"
#include "workflow/cancel.hpp"
#include "workflow/context.hpp"
#include "workflow/cost_log.hpp"
#include "workflow/engine/engine.hpp"
#include "workflow/engine/log_target.hpp"
#include "workflow/engine/node_count.hpp"

namespace kelo::commands::workflow {

namespace wf = kelo::workflow;
using wf::context::AnnouncePhase;
using wf::context::ExecutionHandle;

namespace {

constexpr auto kOverlayCloseDelay = std::chrono::seconds(3);

// Everything the run task owns once the gate opens.
struct RunInputs {
    wf::WorkflowContext ctx;
    wf::WorkflowNode root;
    std::string workflow_name;
    std::string execution_id;
    std::string workflow_id;
    // Shared with the run's registry handle: the run task and cancel_workflow both try to turn it
    // from false to true, and the loser sends no completion.
    std::shared_ptr<std::atomic<bool>> completed;
    framework::App app;
    WorkflowExecutionState registry;
    // Held for the whole run when its nodes drive the desktop; given back when the run ends.
    std::optional<system::desktop::DesktopLease> desktop;
};

using Gate = runtime::Queue<std::unique_ptr<RunInputs>>;

void focus_main_window(const framework::App& app) {
    if (auto main = app.get_window("main")) {
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

// True when the run was aborted while it was waking up. A cancel aborts the run before it drops
// the run's prompt channel, so a Prompt can wake to the closed channel first; the abort's signal
// was posted to this task's strand before that wake-up, so one trip through the strand lands it.
runtime::Task<bool> abort_landed() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return co_await runtime::aborted();
}

// The gate is taken by value so that the coroutine frame keeps it alive after the PreparedRun is
// gone. The inputs stay in this frame too, so leaving early destroys them and with them a desktop
// lease still held.
runtime::Task<void> run_workflow_task(std::shared_ptr<Gate> gate) {
    auto opened = co_await gate->pop();
    if (!opened || !*opened) co_return;  // cancelled before it was launched
    RunInputs& run = **opened;
    auto& ctx = run.ctx;

    // Counted from the opened gate, so a finished run's time leaves out the announcement; a cancel
    // that launch_run reports is counted from registration.
    const auto started = runtime::clock().now();
    log::debug(wf::engine::kTarget, "[Focus] Attempting to focus target app, main hwnd={}", ctx.target_hwnd);
    auto focus = [hwnd = ctx.target_hwnd] { wf::engine::focus_target_window(hwnd); };
    auto focused = co_await runtime::run_blocking(std::move(focus));
    // A failed focus step is only a warning; the nodes are executed all the same.
    if (!focused) {
        const auto error = wf::WorkflowError::step_failed(fmt::format("Focus task join error: {}", focused.error()));
        ctx.emit_thinking(fmt::format("Warning: Could not focus target window: {}", error.display()));
    }

    auto outcome = co_await wf::engine::execute_node(run.root, ctx);
    // Leaving here skips the cost record, the completion and the removal below; cancel_workflow
    // removes the entry and closes the overlay itself.
    if (co_await abort_landed()) co_return;  // cancellation reports and cleans up
    // The nodes are done with the desktop: give it back before the completion goes out, so that
    // a run started on "workflow:complete" is not refused.
    run.desktop.reset();
    const std::uint64_t elapsed_ms = runtime::whole_ms_since(started);
    const bool success = static_cast<bool>(outcome);

    // The cost is recorded before the completion is claimed, so a run that got this far is
    // recorded even when a cancel has already claimed the report.
    log::info(kTarget, "{}", wf::context::cost_log_line(run.workflow_name, run.execution_id, success, ctx.usage, elapsed_ms));
    wf::context::append_cost_log(run.execution_id, run.workflow_name, success, ctx.usage, elapsed_ms);

    bool unclaimed = false;
    // A failed exchange overwrites `unclaimed` with the flag's real value, so the expected false
    // is a fresh local at each claim.
    if (run.completed->compare_exchange_strong(unclaimed, true)) {
        if (success) {
            ctx.emit_thinking("Workflow completed successfully");
            auto result = ctx.get_string("_result").value_or("Workflow completed successfully.");
            ctx.emit_complete(run.workflow_id, run.workflow_name, true, std::move(result), std::nullopt, elapsed_ms,
                              ctx.usage);
        } else {
            const auto error = outcome.error().display();
            ctx.emit_thinking(fmt::format("Workflow failed: {}", error));
            ctx.emit_complete(run.workflow_id, run.workflow_name, false, std::nullopt, error, elapsed_ms, ctx.usage);
        }
    }

    focus_main_window(run.app);
    run.registry.remove(run.execution_id);
    // Spawned on its own so that the run task and the inputs it owns end now, not three seconds
    // later.
    if (auto* rt = runtime::Runtime::current()) rt->spawn(close_overlay_later(run.app));
    else runtime::global().spawn(close_overlay_later(run.app));
}

}  // namespace

// What prepare_run hands to launch_run. The ids and names are kept apart from `inputs`, because
// launch_run still returns the execution id after the inputs have moved through the gate.
struct PreparedRun::Inner {
    explicit Inner(framework::App a) : app(std::move(a)) {}
    framework::App app;
    std::string execution_id;
    std::string workflow_id;
    std::string workflow_name;
    std::uint64_t total_nodes = 0;
    runtime::SteadyTime registered{};
    wf::CancelFlag cancelled;
    std::shared_ptr<std::atomic<AnnouncePhase>> announce;
    std::shared_ptr<Gate> gate;
    std::unique_ptr<RunInputs> inputs;
};

PreparedRun::PreparedRun(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
// Defaulted here, where Inner is complete, as the unique_ptr must be able to delete it. A
// moved-from run has a null inner_, so execution_id() must not be called on one.
PreparedRun::PreparedRun(PreparedRun&&) noexcept = default;
PreparedRun& PreparedRun::operator=(PreparedRun&&) noexcept = default;
// Runs after a launch too, as launch_run takes its run by value; the launch relies on the queue
// still delivering an entry pushed before the close.
PreparedRun::~PreparedRun() {
    // A prepared run that is never launched must not leave its task waiting.
    if (inner_ && inner_->gate) inner_->gate->close();
}
const std::string& PreparedRun::execution_id() const { return inner_->execution_id; }

support::Result<PreparedRun, std::string> prepare_run(const framework::App& app, const WorkflowExecutionState& state,
                                                      StartRequest request, runtime::Runtime& rt) {
    // A failed check returns before anything is spawned or registered, so there is nothing to
    // undo, and no later step ends the call with an error. A passed node-tree check also means
    // that `root` is set, which the dereferences below need.
    KELO_TRY(start, check_start(request.workflow_id, request.variables, RunForm::NodeTree));

    auto inner = std::make_unique<PreparedRun::Inner>(app);
    inner->execution_id = support::uuid_v4();
    inner->workflow_id = start.definition.id;
    inner->workflow_name = start.definition.name;
    // Counted before the tree is moved into the run inputs below.
    inner->total_nodes = wf::engine::count_nodes(*start.definition.root);
    inner->registered = runtime::clock().now();

    // The sending end goes to the registry with the handle, the receiving end to the run's
    // context: that is the way an answer takes to a waiting node.
    auto [sender, receiver] = wf::make_prompt_channel();
    ExecutionHandle handle(std::move(sender));
    handle.workflow_id = inner->workflow_id;
    handle.workflow_name = inner->workflow_name;
    handle.started = inner->registered;
    // Set before the run is registered, so that a cancel finding it at once sees the announcement
    // pending and leaves the report to launch_run.
    handle.announce->store(AnnouncePhase::Announcing);
    inner->cancelled = handle.cancelled;
    const auto commit = handle.commit;
    inner->announce = handle.announce;

    // The task exists, waiting at its gate, before a cancel can find the run.
    inner->gate = std::make_shared<Gate>(1);
    auto task = [gate = inner->gate]() -> runtime::Task<void> { co_await run_workflow_task(gate); };
    handle.abort_handle = runtime::spawn_abortable(rt, std::move(task));
    const auto completed = handle.completed;
    state.insert(inner->execution_id, std::move(handle));

    if (auto opened = overlay::open_progress_overlay(app, inner->workflow_name, inner->total_nodes, inner->execution_id);
        !opened) {
        log::warn(kTarget, "Could not create progress overlay: {}", opened.error());
    }

    wf::WorkflowContext ctx(start.exact.hwnd, app, inner->workflow_id, inner->execution_id, std::move(receiver),
                            inner->total_nodes);
    ctx.appointment_id = std::move(request.appointment_id);
    ctx.perio_layout = request.perio_layout.value_or(wf::PerioJawLayout{});
    ctx.cancelled = inner->cancelled;
    ctx.commit = commit;
    ctx.set_variables(request.variables);

    // Designated initializers must follow the order in which RunInputs declares its members. The
    // lease moves in here, so dropping the inputs gives the desktop back.
    inner->inputs = std::make_unique<RunInputs>(RunInputs{
        .ctx = std::move(ctx),
        .root = std::move(*start.definition.root),
        .workflow_name = inner->workflow_name,
        .execution_id = inner->execution_id,
        .workflow_id = inner->workflow_id,
        .completed = completed,
        .app = app,
        .registry = state,
        .desktop = std::move(start.desktop),
    });
    return PreparedRun(std::move(inner));
}

// The order matters: announce, settle a waiting cancel, then open the gate. If a cancel comes just
// after the first check, "workflow:started" still goes out, the exchange finds CancelWaiting and
// the cancellation is sent from here, and the second check keeps the gate shut.
std::string launch_run(PreparedRun run) {
    auto& inner = *run.inner_;
    if (!wf::is_cancelled(inner.cancelled)) {
        inner.inputs->ctx.emit_started(inner.workflow_name, inner.total_nodes);
        inner.inputs->ctx.emit_thinking(fmt::format("Starting workflow: {}", inner.workflow_name));
    }
    // A cancel that came while the run was being announced left its report to us, so that it
    // follows "workflow:started".
    if (inner.announce->exchange(AnnouncePhase::Announced) == AnnouncePhase::CancelWaiting) {
        wf::WorkflowContext::emit_cancelled(inner.app, inner.execution_id, inner.workflow_id, inner.workflow_name,
                                            runtime::whole_ms_since(inner.registered));
    }
    // Read again because a cancel may have come since the first check; the inputs then stay in
    // `inner` and are destroyed with it, lease included.
    if (!wf::is_cancelled(inner.cancelled)) {
        // An abort that lands after this check stops the task at its gate or at its next wait.
        (void)inner.gate->try_push(std::move(inner.inputs));
    }
    return inner.execution_id;  // the destructor closes the gate of a run that was not let through
}

support::Result<std::string, std::string> start_workflow(const framework::App& app,
                                                         const WorkflowExecutionState& state, StartRequest request) {
    runtime::Runtime* rt = runtime::Runtime::current();
    auto prepared = prepare_run(app, state, std::move(request), rt != nullptr ? *rt : runtime::global());
    if (!prepared) return support::err(std::move(prepared).error());
    return launch_run(std::move(*prepared));
}

// Cancels in the registry first, then reports unless the run has already claimed its completion. A
// run that was found is removed either way, and the overlay closes without the delay a finished
// run gets.
void cancel_workflow(const framework::App& app, const WorkflowExecutionState& state, const std::string& execution_id) {
    log::info(kTarget, "[cancel_workflow] Cancelling execution: {}", framework::loggable(execution_id));
    if (auto cancelled = state.cancel(execution_id)) {
        bool unclaimed = false;
        if (cancelled->completed->compare_exchange_strong(unclaimed, true)) {
            // The exchange succeeds only while launch_run is still announcing, and launch_run then
            // sends the report. Once the phase is Announced it fails and the report goes out from
            // here, so the two never both send it.
            auto announcing = AnnouncePhase::Announcing;
            const bool deferred =
                cancelled->announce && cancelled->announce->compare_exchange_strong(announcing, AnnouncePhase::CancelWaiting);
            if (!deferred) {
                wf::WorkflowContext::emit_cancelled(app, execution_id, cancelled->workflow_id, cancelled->workflow_name,
                                                    cancelled->elapsed_ms);
            }
        }
        state.remove(execution_id);
    }
    overlay::close_progress_overlay(app);
}

support::Result<void, std::string> respond_to_prompt(const WorkflowExecutionState& state,
                                                     const std::string& execution_id, std::string response) {
    return state.send_response(execution_id, std::move(response));
}

// The app is taken by value because the coroutine is suspended for the delay and may outlive its
// caller's arguments.
runtime::Task<void> close_overlay_later(framework::App app) {
    co_await runtime::clock().sleep(kOverlayCloseDelay);
    overlay::close_progress_overlay(app);
}

namespace {

// The first argument that cannot be read ends the call: with both workflowId and variables bad,
// the error is about workflowId.
support::Result<StartRequest, std::string> start_request(const Args& args) {
    StartRequest request;
    KELO_TRY(workflow_id, args.text("workflowId"));
    KELO_TRY(variables, args.text_map("variables"));
    KELO_TRY(appointment_id, args.optional_text("appointmentId"));
    KELO_TRY(layout, args.optional_record<std::optional<kelo::workflow::PerioJawLayout>>(
                         "perioLayout", kelo::workflow::read_perio_layout));
    request.workflow_id = std::move(workflow_id);
    request.variables = std::move(variables);
    request.appointment_id = std::move(appointment_id);
    request.perio_layout = layout;
    return request;
}

}  // namespace

// Each body reads its arguments before it looks up the shared state, so a malformed call gets the
// argument's error. Starting answers with the execution id, the other two with null.
void register_workflow_run_commands(Registry& registry) {
    registry.add("start_workflow", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(request, start_request(args));
        KELO_CO_TRY(state, managed_state<WorkflowExecutionState>(app, args));
        KELO_CO_TRY(started, start_workflow(app, *state, std::move(request)));
        co_return nlohmann::ordered_json(started);
    }));
    registry.add("cancel_workflow", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(execution_id, args.text("executionId"));
        KELO_CO_TRY(state, managed_state<WorkflowExecutionState>(app, args));
        cancel_workflow(app, *state, execution_id);
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("respond_to_prompt", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(execution_id, args.text("executionId"));
        KELO_CO_TRY(response, args.text("response"));
        KELO_CO_TRY(state, managed_state<WorkflowExecutionState>(app, args));
        KELO_CO_TRY_VOID(respond_to_prompt(*state, execution_id, std::move(response)));
        co_return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace kelo::commands::workflow
