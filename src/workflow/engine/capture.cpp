// The Capture case: a screenshot of the target window, its element tree as text, or one
// element's name, stored as a text variable.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/log_target.hpp"
#include "workflow/executor/blocking.hpp"

namespace kelo::workflow::engine {
namespace {

// Long enough for the desktop to repaint without the program's own windows.
constexpr auto kRepaintPause = std::chrono::seconds(1);

using CaptureResult = support::Result<std::string, WorkflowError>;

// A blocking capture on the pool: the operation's error text and a job that threw ("Task join
// error: {}") are both the node's failed capture.
template <class F>
runtime::Task<CaptureResult> run_capture_job(F read) {
    auto job = [read = std::move(read)] { return read().map_error(&WorkflowError::capture_failed); };
    co_return co_await runtime::run_blocking_result(std::move(job), runtime::join_error(&WorkflowError::capture_failed));
}

// The program's own windows, moved out of the way of a screenshot and put back after it.
struct OwnWindows {
    std::optional<framework::Window> main;
    std::optional<framework::Window> overlay;

    explicit OwnWindows(const framework::App& app)
        : main(app.get_window("main")), overlay(app.get_window("progress-overlay")) {}

    void step_aside() const {
        if (main) (void)main->minimize();
        if (overlay) (void)overlay->hide();
    }
    void restore() const {
        if (main) (void)main->unminimize();
        if (overlay) (void)overlay->show();
    }
};

runtime::Task<CaptureResult> take_screenshot(const CaptureNode& node, WorkflowContext& ctx) {
    const OwnWindows own(ctx.app);
    own.step_aside();
    co_await runtime::clock().sleep(kRepaintPause);
    auto read = [hwnd = ctx.target_hwnd] { return executor::capture_window_base64_blocking(hwnd); };
    auto shot = co_await run_capture_job(std::move(read));
    if (shot) log::info(kTarget, "[Screenshot] Captured {} bytes of base64 for '{}'", shot->size(), node.variable);
    own.restore();
    co_return shot;
}

runtime::Task<CaptureResult> read_capture(const CaptureNode& node, WorkflowContext& ctx) {
    switch (node.kind.kind) {
        case CaptureKind::Kind::Screenshot: co_return co_await take_screenshot(node, ctx);
        case CaptureKind::Kind::UiTree: {
            auto read = [hwnd = ctx.target_hwnd] { return executor::read_uia_tree_text_checked_blocking(hwnd); };
            co_return co_await run_capture_job(std::move(read));
        }
        case CaptureKind::Kind::ElementText: {
            auto read = [selector = node.kind.selector, hwnd = ctx.target_hwnd] {
                return executor::read_element_blocking(selector, hwnd);
            };
            co_return co_await run_capture_job(std::move(read));
        }
    }
    co_return support::err(WorkflowError::capture_failed("unknown capture kind"));
}

}  // namespace

runtime::Task<NodeResult> run_capture(const CaptureNode& node, WorkflowContext& ctx) {
    const std::string_view kind_text = node.kind.description();
    ctx.emit_node_start(node.id, kind_text);
    ctx.emit_thinking(node.description);

    KELO_CO_TRY(value, co_await read_capture(node, ctx));
    ctx.set_variable(node.variable, nlohmann::json(std::move(value)));

    ctx.emit_thinking("Screen data captured");
    ctx.emit_node_complete(node.id, kind_text);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
