/*
 * Looks for the Exact window and answers three commands from what it finds: a status report,
 * bringing the window to the front, and waiting for it to appear. All three start from
 * find_exact_window and keep no state between calls, so each answer rests on a fresh search. The
 * registered bodies call the function of the same name and turn its result into JSON.
 */
#include "commands/exact.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "error/agent_error.hpp"
#include "exact/patient_title.hpp"
#include "runtime/clock.hpp"
#include "support/json.hpp"
#include "system/window.hpp"

namespace kelo::commands::exact {

using error::AgentError;
using kelo::exact::detector::ExactWindow;
using kelo::exact::detector::find_exact_window;
using support::err;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);

using support::or_null;

}  // namespace

nlohmann::ordered_json ExactStatus::to_json() const {
    nlohmann::ordered_json j;
    j["is_running"] = is_running;
    j["hwnd"] = or_null(hwnd);
    j["window_title"] = or_null(window_title);
    j["process_name"] = or_null(process_name);
    j["patient_display_name"] = or_null(patient_display_name);
    return j;
}

// The fields come from one search, so title, process and patient name describe the same window.
// Without a window the default status goes out: is_running false and the rest null.
ExactStatus check_exact_status() {
    const auto found = find_exact_window();
    if (!found) return ExactStatus{};
    return ExactStatus{true, found->hwnd, found->window_title, found->process_name,
                       kelo::exact::patient_title::patient_name_from_title(found->window_title)};
}

support::Result<ExactWindow, std::string> connect_to_exact() {
    auto found = find_exact_window();
    if (!found) return err(std::string(kNotRunning));
    if (!system::window::restore_to_foreground(found->hwnd)) {
        const AgentError focus = AgentError::window("Failed to focus Exact window");
        return err(fmt::format("Failed to focus Exact window: {}", focus.display()));
    }
    // The search ran before the restore, so the reply carries the title as it was then.
    return std::move(*found);
}

// With timeout_secs 1 the searches fall at about 0, 500 and 1000 ms, and the third miss ends the
// wait; with 0 there is one search. The deadline is tested after a search, so a window that
// appears during the last sleep is still found.
runtime::Task<support::Result<ExactWindow, std::string>> wait_for_exact_pms(std::uint64_t timeout_secs) {
    auto& clock = runtime::clock();
    const auto start = clock.now();
    const runtime::Duration timeout = runtime::saturating_duration<std::chrono::seconds>(timeout_secs);
    while (true) {
        auto found = find_exact_window();
        if (found) co_return std::move(*found);
        if (clock.now() - start >= timeout) break;
        co_await clock.sleep(kPollInterval);
    }
    co_return err(AgentError::exact_pms_not_found("Exact PMS not found within timeout").into_text());
}

void register_exact_commands(Registry& registry) {
    registry.add("wait_for_exact_pms", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(timeout_secs, args.u64("timeoutSecs"));
        KELO_CO_TRY(found, co_await wait_for_exact_pms(timeout_secs));
        co_return found.to_json();
    }));
    registry.add("connect_to_exact", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(connected, connect_to_exact());
        co_return connected.to_json();
    }));
    registry.add("check_exact_status", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return check_exact_status().to_json();
    }));
}

}  // namespace kelo::commands::exact
