// The Capture case: a screenshot of the target window, its element tree as text, or one
// element's name, stored as a text variable.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/executor/blocking.hpp"

namespace kelo::workflow::engine {
namespace {

constexpr std::string_view kTarget = "kelo_lib::workflow::engine";
// Long enough for the desktop to repaint without the program's own windows.
constexpr auto kRepaintPause = std::chrono::seconds(1);

using CaptureResult = support::Result<std::string, WorkflowError>;

// Maps a blocking capture's outcome: a join failure or the operation's error text.
CaptureResult captured(support::Result<executor::BlockingResult<std::string>, std::string> joined) {
    if (!joined) return support::err(WorkflowError::capture_failed(fmt::format("Task join error: {}", joined.error())));
    if (!*joined) return support::err(WorkflowError::capture_failed(std::move(*joined).error()));
    return std::move(**joined);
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
    auto job = [hwnd = ctx.target_hwnd] { return executor::capture_window_base64_blocking(hwnd); };
    auto joined = co_await runtime::run_blocking(std::move(job));
    auto shot = captured(std::move(joined));
    if (shot) log::info(kTarget, "[Screenshot] Captured {} bytes of base64 for '{}'", shot->size(), node.variable);
    own.restore();
    co_return shot;
}

runtime::Task<CaptureResult> read_capture(const CaptureNode& node, WorkflowContext& ctx) {
    switch (node.kind.kind) {
        case CaptureKind::Kind::Screenshot: co_return co_await take_screenshot(node, ctx);
        case CaptureKind::Kind::UiTree: {
            auto job = [hwnd = ctx.target_hwnd] { return executor::read_uia_tree_text_checked_blocking(hwnd); };
            auto joined = co_await runtime::run_blocking(std::move(job));
            co_return captured(std::move(joined));
        }
        case CaptureKind::Kind::ElementText: {
            auto job = [selector = node.kind.selector, hwnd = ctx.target_hwnd] {
                return executor::read_element_blocking(selector, hwnd);
            };
            auto joined = co_await runtime::run_blocking(std::move(job));
            co_return captured(std::move(joined));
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
