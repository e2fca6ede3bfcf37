// The OK that makes Exact save the chart. The workflow's OK node is performed by the custom
// action "save_perio_chart" rather than the step executor, so that two things hold from the
// click on: the run commits just before it clicks (a cancel that comes after finds the run as
// if it had ended, and the run reports the save's own outcome), and a dialog that is gone by
// then ends the run at once with kDialogClosedBeforeSaveMessage rather than after the search
// for OK has run out.
//
//   table.add("save_perio_chart", &perio_nav::save_perio_chart);   // catalogue/builtin_actions.cpp
#pragma once

#include "platform/types.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/cancel.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/perio_nav/navigation.hpp"

namespace kelo::workflow::perio_nav {

// The custom action: runs save_chart_blocking on the blocking pool with the run's window,
// cancelled flag and commit.
runtime::Task<support::Result<void, WorkflowError>> save_perio_chart(WorkflowContext& ctx);

// Waits for the dialog's OK as the step executor's search does (every 100 ms, 5 whole seconds)
// while the dialog is open, commits, and clicks it with the step executor. Cancelled when the
// run was cancelled first; kDialogClosedBeforeSaveMessage (logged) when the dialog is gone
// before OK, or is gone after a click that failed; else the search's or the click's own text.
NavOutcome save_chart_blocking(platform::Hwnd window, CancelFlag cancelled, CommitFlag commit);

// The run's dialog is still there: the window's last active popup, or the window itself when
// the dialog was Exact's front window as the run started, or the owner of a message in front
// of it, has a title that names the dialog.
bool dialog_open(platform::Hwnd window);

}  // namespace kelo::workflow::perio_nav
