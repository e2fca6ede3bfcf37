#include "commands/agent/app_windows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kelo::commands::agent {

using error::AgentError;
using support::err;

namespace {

constexpr std::uint64_t kWindowWaitMs = 10000;

AgentError blank_title_refused() { return AgentError::system("Refused: a blank window title matches any window"); }

bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A path, drive-relative name, share or URL: anything that says where to look for the program.
bool names_a_place(std::string_view name) {
    return name.find_first_of("\\/:") != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// The model names what to start: only a bare name that the allow-list holds, found by the
// system's own search (never in a folder the model chose), and never with arguments of its own.
system::process::LaunchResult launch_checked(const std::string& app_name, const std::string& executable,
                                             const std::optional<std::string>& arguments) {
    if (arguments && !arguments->empty()) {
        return err(AgentError::system("Refused: launch arguments from the model are not allowed"));
    }
    // The launch calls would read a name only up to a NUL; other controls have no place in one.
    if (holds_control_character(app_name) || holds_control_character(executable)) {
        return err(AgentError::system("Refused: a launch name from the model holds a control character"));
    }
    if (names_a_place(executable)) {
        return err(AgentError::system(fmt::format(
            "Refused: '{}' is a path; only a bare program name on the launch allow-list is accepted", executable)));
    }
    const std::optional<std::string> entry = system::process::launch_allow_list_entry(executable);
    if (!entry) {
        return err(AgentError::system(fmt::format("Refused: '{}' is not on the launch allow-list", executable)));
    }
    // The list's own spelling: the model's could name another program to the system.
    return system::process::launch_application(app_name, *entry, std::nullopt);
}

FoundWindow focus_checked(const std::string& title_part, bool must_be_in_front) {
    if (blank_text(title_part)) return err(blank_title_refused());
    auto window = system::window::focus_window_by_title(title_part);
    if (!window) return err(std::move(window).error());
    if (must_be_in_front && !system::window::bring_to_foreground(*window)) return err(not_in_front(title_part));
    return *window;
}

}  // namespace

bool blank_text(std::string_view text) { return support::trim_unicode_whitespace(text).empty(); }

std::string executable_for(const std::string& name, const std::optional<std::string>& executable) {
    if (executable) return *executable;
    return system::process::resolve_app_alias(name).value_or(name);
}

runtime::Task<system::process::LaunchResult> launch_allowed(std::string app_name, std::string executable,
                                                            std::optional<std::string> arguments) {
    auto job = [app_name, executable, arguments] { return launch_checked(app_name, executable, arguments); };
    co_return co_await runtime::run_blocking_result(std::move(job), &AgentError::system);
}

AgentError not_in_front(std::string_view title) {
    return AgentError::system(fmt::format("Window '{}' could not be brought to the foreground", title));
}

runtime::Task<FoundWindow> focus_titled(std::string title_part, bool must_be_in_front) {
    auto job = [title_part, must_be_in_front] { return focus_checked(title_part, must_be_in_front); };
    co_return co_await runtime::run_blocking_result(std::move(job), &AgentError::system);
}

runtime::Task<bool> bring_forward(platform::Hwnd window) {
    auto job = [window] { return system::window::bring_to_foreground(window); };
    auto brought = co_await runtime::run_blocking(std::move(job));
    co_return brought && *brought;
}

runtime::Task<runtime::AbortableOutcome<FoundWindow>> wait_for_titled(std::string title_part,
                                                                      runtime::WatchReceiver<bool> stop) {
    if (blank_text(title_part)) co_return std::optional<FoundWindow>(err(blank_title_refused()));
    auto wait = [title_part] { return system::window::wait_for_window(title_part, kWindowWaitMs); };
    co_return co_await runtime::abort_on_change(std::move(wait), std::move(stop));
}

}  // namespace kelo::commands::agent
