// The Exact commands of the web interface: is Exact running and which patient is open, find
// it and bring it to the front, wait until it runs. They run directly on a worker of the
// asynchronous runtime. Their registration (register_exact_commands) sits with the bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exact/detector.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::exact {

inline constexpr std::string_view kNotRunning = "Exact PMS is not running. Please start Exact and try again.";

// Every key is written; the optional ones as null.
struct ExactStatus {
    bool is_running = false;
    std::optional<std::int64_t> hwnd;
    std::optional<std::string> window_title;
    std::optional<std::string> process_name;
    std::optional<std::string> patient_display_name;

    nlohmann::ordered_json to_json() const;
};

// Never fails.
ExactStatus check_exact_status();

// Restores Exact's window (a maximised one too) and asks for the foreground.
support::Result<kelo::exact::detector::ExactWindow, std::string> connect_to_exact();

// Searches at once and every 500 ms while less than `timeout_secs` have passed.
runtime::Task<support::Result<kelo::exact::detector::ExactWindow, std::string>> wait_for_exact_pms(
    std::uint64_t timeout_secs);

// Registers "wait_for_exact_pms", "connect_to_exact" and "check_exact_status".
void register_exact_commands(Registry& registry);

}  // namespace kelo::commands::exact
