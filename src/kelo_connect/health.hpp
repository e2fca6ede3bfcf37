// The connector's health: the record the web interface shows, how a probe's outcome becomes
// one, and the monitor that probes at start and then once per health interval, telling the web
// views ("kelo-connect:health_changed") only when the status or the reason changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "kelo_connect/error.hpp"
#include "kelo_connect/generated.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace kelo::kelo_connect {

class KeloConnectClient;

enum class HealthState { Online, Degraded, Offline };

// "online", "degraded", "offline".
std::string_view to_string(HealthState state);

struct KeloConnectHealth {
    HealthState status = HealthState::Offline;
    std::optional<std::string> reason;
    std::string last_checked;  // RFC 3339, UTC, "+00:00"
    std::optional<std::uint64_t> latency_ms;

    // {"status", "reason", "lastChecked", "latencyMs"}, absent values as null.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const KeloConnectHealth&, const KeloConnectHealth&) = default;
};

// The reply of "kelo_connect_ping".
struct PingResult {
    std::uint64_t latency_ms = 0;
    nlohmann::ordered_json to_json() const;  // {"latencyMs"}
};

namespace health {

inline constexpr std::string_view kHealthChangedEvent = "kelo-connect:health_changed";

// Offline, "Not checked yet", checked now, no latency: the record before the first probe.
KeloConnectHealth initial_health();

// Online with the latency after a success; offline "Unreachable" after a network error,
// offline "API key missing or invalid" after Unauthorized, degraded "Connector or database
// error" after a 5xx server error, offline with the error's display text otherwise. Stamped with
// the current time.
KeloConnectHealth health_from_probe(ConnectResult<SystemMetadata> result, std::uint64_t latency_ms);

// A change of health: another status, or another reason (absent and present differ).
bool is_change(const KeloConnectHealth& stored, const KeloConnectHealth& next);

// Whole milliseconds, truncated.
std::uint64_t latency_ms(runtime::Duration elapsed);

// The monitor: probe, store the record, announce a change, sleep the interval, forever.
runtime::Task<void> run_health_monitor(framework::App app, KeloConnectClient client);

// The same loop with its own announcer (the app's event emission above); failures of the
// announcer are ignored.
using HealthAnnouncer = std::function<void(const KeloConnectHealth&)>;
runtime::Task<void> run_health_monitor_with(KeloConnectClient client, HealthAnnouncer announce);

}  // namespace health
}  // namespace kelo::kelo_connect
