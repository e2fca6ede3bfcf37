// Brings Exact from the open patient file to its "Add Perio Chart" dialog, on the combined
// "Upper/Lower" view with all ten row panes routable.
//
// A small closed loop on one blocking thread: observe Exact (active popup title and element
// tree), classify it, click the plan for that state, wait until the screen has moved on; at most
// four clicks in all. Where Exact must not be touched (no patient file, an unrelated popup in
// front) it stops with a sentence telling the operator what to do.
//
//   auto opened = open_perio_chart(hwnd, layout, *cancelled);   // on a blocking thread
//   // errors: Cancelled, or a text: an operator message or "UIA init failed: ..."
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/types.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "uia/tree.hpp"
#include "workflow/cancel.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/jaw_layout.hpp"
#include "workflow/perio/unsaved_dialogs.hpp"
#include "workflow/perio_nav/screen.hpp"

namespace kelo::workflow::perio_nav {

// Success, the run's cancellation, or the text that stopped the navigation.
using NavOutcome = support::Result<void, JobError>;

// The custom action "prepare_perio_screen", run by the engine with the run's context: fails at
// once with Cancelled when the run is cancelled, else runs the navigation on the blocking pool.
runtime::Task<support::Result<void, WorkflowError>> prepare_perio_screen(
    WorkflowContext& ctx, std::shared_ptr<const perio::UnsavedDialogs> unsaved = nullptr);

// The blocking job's body.
NavOutcome open_perio_chart_blocking(platform::Hwnd window, workflow::PerioJawLayout layout, CancelFlag cancelled,
                                     std::shared_ptr<const perio::UnsavedDialogs> unsaved = nullptr);

// The navigation loop, with UI Automation objects of its own. A dialog it finds open that
// `unsaved` says holds an earlier run's rows stops it with kDialogHoldsValuesMessage, before
// any click.
NavOutcome open_perio_chart(platform::Hwnd window, const workflow::PerioJawLayout& layout,
                            const std::atomic<bool>& cancelled, const perio::UnsavedDialogs* unsaved = nullptr);

// The custom action "confirm_perio_saved", run after OK: waits on the blocking pool until Exact
// has closed the dialog, then sets the run's result "Perio chart saved successfully.". A message
// of Exact in front of the dialog fails it at once (save_failed_message), a dialog still open
// after the wait with kSaveNotConfirmedMessage.
runtime::Task<support::Result<void, WorkflowError>> confirm_perio_saved(WorkflowContext& ctx);

// The blocking part: polls every 200 ms, giving up once more than 4 whole seconds have passed.
NavOutcome wait_for_chart_saved(platform::Hwnd window, const std::atomic<bool>& cancelled);

// One observation of Exact; a tree that cannot be read is logged and answered with
// kExactDidNotRespondMessage.
support::Result<PerioNavState, std::string> observe_state(platform::Hwnd window, uia::tree::UiaTreeReader& reader);

// Polls every 200 ms until the dialog's rows route, the dialog goes away, a popup blocks it, or
// more than 4 whole seconds have passed.
NavOutcome wait_for_perio_rows(platform::Hwnd window, const workflow::PerioJawLayout& layout,
                               uia::tree::UiaTreeReader& reader, const std::atomic<bool>& cancelled);

// The title of the window's last active popup ("" when it cannot be read); when the window has
// none but is an owned popup itself, its own title; else nothing.
std::optional<std::string> active_popup_title(platform::Hwnd window);

}  // namespace kelo::workflow::perio_nav
