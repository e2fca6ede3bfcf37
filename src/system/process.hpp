// Starting an application for the desktop agent, by a friendly name or an executable. Shells
// and script hosts are refused outright; an executable given as a path must be on the
// allow-list; a bare program name is left to the system's search.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/agent_error.hpp"
#include "support/result.hpp"

namespace kelo::system::process {

using LaunchResult = support::Result<void, error::AgentError>;

// The executable behind a friendly name ("microsoft word" -> "winword"); the name is
// lower-cased in ASCII only (any other letter matches no friendly name), not trimmed.
std::optional<std::string> resolve_app_alias(std::string_view name);

// The launch allow-list entry that the executable's file name (of a bare name or a path; A to Z
// in any case, ".exe" or not) is, as the list spells it ("notepad" for "NOTEPAD.EXE"): what to
// start in place of the caller's spelling. A name with any letter outside ASCII is none; shells
// and script hosts never are.
std::optional<std::string> launch_allow_list_entry(std::string_view executable);
bool on_launch_allow_list(std::string_view executable);

// Starts the executable (the application name when none is given) through the shell's open
// verb, or else as a new process with the arguments split at white space. It does not wait
// for a window.
LaunchResult launch_application(std::string_view app_name, std::optional<std::string> executable,
                                std::optional<std::string> arguments);

// ShellExecuteW "open" with the parameters as one text.
LaunchResult shell_execute_open(std::string_view file, std::optional<std::string_view> parameters);

}  // namespace kelo::system::process
