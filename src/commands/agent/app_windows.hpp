// What a task run does to applications and windows apart from input: it starts an application,
// waits for its window, and finds a window by a part of its title and brings it forward; for the
// set-up and for the model's launch_app and focus_window actions alike. Each call runs on the
// blocking pool. The names come from the model and are not trusted: only a bare name on the
// launch allow-list starts, never with arguments of the model's, and a blank title part (which
// would match whatever window is in front) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "runtime/abort_on_change.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "system/process.hpp"
#include "system/window.hpp"

namespace kelo::commands::agent {

using FoundWindow = system::window::SystemResult<platform::Hwnd>;

// Nothing but Unicode white space.
bool blank_text(std::string_view text);

// The executable for a name: the given one, else the name's alias, else the name itself.
std::string executable_for(const std::string& name, const std::optional<std::string>& executable);

// Starts `executable` when it is a bare name on the launch allow-list and no arguments are
// given, under the list's own spelling of the name.
runtime::Task<system::process::LaunchResult> launch_allowed(std::string app_name, std::string executable,
                                                            std::optional<std::string> arguments);

// "Window '…' could not be brought to the foreground".
error::AgentError not_in_front(std::string_view title);

// Finds the window by a part of its title and brings it forward. With `must_be_in_front`, a
// window that stays behind another is a failure too.
runtime::Task<FoundWindow> focus_titled(std::string title_part, bool must_be_in_front);

// Brings the window to the foreground; whether it is there.
runtime::Task<bool> bring_forward(platform::Hwnd window);

// Waits for a window of a just-launched application, 10 s at most. Nothing when a stop came
// first.
runtime::Task<runtime::AbortableOutcome<FoundWindow>> wait_for_titled(std::string title_part,
                                                                      runtime::WatchReceiver<bool> stop);

}  // namespace kelo::commands::agent
