/*
 * Finds the dialog's OK button, commits the run and clicks the button, in that order. While the
 * button is missing, save_chart_blocking checks on each pass for a cancel and for a closed dialog;
 * dialog_open answers the second from window titles and owners, without the element tree. After
 * the commit the cancel flag is not read here again, and the result is that of the click.
 */
#include "workflow/perio_nav/save.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "error/agent_error.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "system/window.hpp"
#include "uia/element_selector.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"
#include "workflow/executor/executor.hpp"
#include "workflow/perio/blocking.hpp"
#include "workflow/perio/definition.hpp"
#include "workflow/perio_nav/log_target.hpp"
#include "workflow/perio_nav/screen.hpp"

namespace kelo::workflow::perio_nav {
namespace {

// The step executor's element search, which the OK click has always had.
constexpr auto kOkSearchWindow = std::chrono::seconds(5);
constexpr auto kOkSearchRetry = std::chrono::milliseconds(100);

NavOutcome closed_before_save() {
    log::info(kTarget, "[PERIO_NAV] dialog closed before OK, chart not saved");
    return support::err(std::string(kDialogClosedBeforeSaveMessage));
}

}  // namespace

runtime::Task<support::Result<void, WorkflowError>> save_perio_chart(WorkflowContext& ctx) {
    auto job = [window = ctx.target_hwnd, cancelled = ctx.cancelled, commit = ctx.commit] {
        return save_chart_blocking(window, cancelled, commit);
    };
    co_return co_await perio::run_blocking_job(std::move(job));
}

bool dialog_open(platform::Hwnd window) {
    // A run whose window was the dialog sees it go.
    if (!system::window::is_visible(window)) return false;
    // Climbs from the frontmost popup through its owners. With a message over the dialog, the
    // message's title does not match but its owner's does, so the dialog still counts as open. The
    // set ends the walk if the owners ever form a loop.
    std::set<platform::Hwnd> seen;
    for (std::optional<platform::Hwnd> at = system::window::active_popup(window).value_or(window);
         at && seen.insert(*at).second; at = system::window::owner(*at)) {
        // The title is tested before the stop at the run's window, because that window may be the
        // dialog itself. A dialog that matches but is hidden counts as closed.
        if (title_names_dialog(system::window::window_title(*at))) return system::window::is_visible(*at);
        if (*at == window) break;  // Exact's main window: the dialog is not in front of it
    }
    return false;
}

NavOutcome save_chart_blocking(platform::Hwnd window, CancelFlag cancelled, CommitFlag commit) {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return support::err("UIA init failed: " + reader.error().display());
    auto patterns = uia::patterns::UiaPatterns::create();
    if (!patterns) return support::err("UIA patterns init failed: " + patterns.error().display());

    const uia::ElementSelector ok{.name = std::string(perio::kSaveButtonName),
                                  .control_type = std::string(perio::kSaveButtonType)};
    const auto start = runtime::clock().now();
    while (true) {
        if (is_cancelled(cancelled)) return support::err(Cancelled{});
        if (!dialog_open(window)) return closed_before_save();
        auto tree = uia::tree::read_tree(*reader, window);
        // A failed tree read is treated like a missing button and tried again until the time is
        // up.
        if (tree && tree->root.find_by_selector_relaxed(ok) != nullptr) break;
        // With >= on whole seconds the search ends at 5 s. The error then tells whether the last
        // read failed or the button was not in the tree.
        if (std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().now() - start) >= kOkSearchWindow) {
            if (!tree) return support::err(tree.error().display());
            return support::err(error::AgentError::element_not_found(executor::describe_selector(ok)).display());
        }
        runtime::clock().sleep_blocking(kOkSearchRetry);
    }
    // From here on the run's outcome is the save's; a cancel that came first keeps OK unclicked.
    if (!commit || !commit->commit()) return support::err(Cancelled{});
    auto clicked = executor::click_element(ok, window, *reader, *patterns);
    // Success means only that the click was made; confirm_perio_saved is what waits for the dialog
    // to close.
    if (clicked) return {};
    if (!dialog_open(window)) return closed_before_save();
    return support::err(clicked.error().display());
}

}  // namespace kelo::workflow::perio_nav
