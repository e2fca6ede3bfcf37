/*
 * Turns probe outcomes into health records and runs the loop that keeps the client's record
 * current. Each round times check_health, passes the outcome through health_from_probe, hands the
 * record to the client, and announces it only when replace_health reports a change. The loop has
 * no exit of its own. run_health_monitor is the same loop with an announcer that emits the app
 * event.
 */
#include "kelo_connect/health.hpp"

#include "kelo_connect/client.hpp"
#include "support/time.hpp"

namespace kelo::kelo_connect {

namespace {

std::string now_text() { return support::record_timestamp(runtime::clock().system_now()); }

// Takes both the text and the number optionals; an empty one becomes JSON null, so its key stays
// in the output.
nlohmann::ordered_json optional_json(const auto& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace

std::string_view to_string(HealthState state) {
    switch (state) {
        case HealthState::Online: return "online";
        case HealthState::Degraded: return "degraded";
        case HealthState::Offline: return "offline";
    }
    return "offline";
}

nlohmann::ordered_json KeloConnectHealth::to_json() const {
    nlohmann::ordered_json out;
    out["status"] = to_string(status);
    out["reason"] = optional_json(reason);
    out["lastChecked"] = last_checked;
    out["latencyMs"] = optional_json(latency_ms);
    return out;
}

nlohmann::ordered_json PingResult::to_json() const {
    nlohmann::ordered_json out;
    out["latencyMs"] = latency_ms;
    return out;
}

namespace health {

KeloConnectHealth initial_health() {
    return KeloConnectHealth{HealthState::Offline, std::string("Not checked yet"), now_text(), std::nullopt};
}

// The latency is kept only on success. After a failure latency_ms stays empty, however long the
// probe took, and after a success the reason does.
KeloConnectHealth health_from_probe(ConnectResult<SystemMetadata> result, std::uint64_t latency) {
    KeloConnectHealth record;
    record.last_checked = now_text();
    if (result) {
        record.status = HealthState::Online;
        record.latency_ms = latency;
        return record;
    }
    const KeloConnectError& error = result.error();
    switch (error.kind()) {
        case KeloConnectError::Kind::Network:
            record.status = HealthState::Offline;
            record.reason = "Unreachable";
            break;
        case KeloConnectError::Kind::Unauthorized:
            record.status = HealthState::Offline;
            record.reason = "API key missing or invalid";
            break;
        // A Server error is split by its status: 500 gives Degraded, while 409 gives Offline with
        // the error's own text.
        default:
            if (error.is_server_5xx()) {
                record.status = HealthState::Degraded;
                record.reason = "Connector or database error";
            } else {
                record.status = HealthState::Offline;
                record.reason = error.display();
            }
            break;
    }
    return record;
}

// The time stamp and latency are left out, since they differ between probes: going from 12 ms to
// 15 ms while online is no change, but "Unreachable" turning into "API key missing or invalid" is
// one, though both are offline.
bool is_change(const KeloConnectHealth& stored, const KeloConnectHealth& next) {
    return stored.status != next.status || stored.reason != next.reason;
}

std::uint64_t latency_ms(runtime::Duration elapsed) { return runtime::whole_ms(elapsed); }

runtime::Task<void> run_health_monitor_with(KeloConnectClient client, HealthAnnouncer announce) {
    // Read once, so a running monitor keeps the interval it started with.
    const runtime::Duration interval = client.health_interval();
    for (;;) {
        // The steady clock, unlike the system time in now_text, is not shifted by clock
        // adjustments, so the difference is a true duration.
        const auto started = runtime::clock().now();
        auto probe = co_await client.check_health();
        const std::uint64_t latency = latency_ms(runtime::clock().now() - started);
        const KeloConnectHealth record = health_from_probe(std::move(probe), latency);
        const bool changed = co_await client.replace_health(record);
        // The announcer may be empty; calling an empty std::function would throw and end the loop.
        if (changed && announce) announce(record);
        // The pause starts after the probe ends, so probes never overlap: with a 30 s interval and
        // a 2 s probe, starts lie about 32 s apart.
        co_await runtime::clock().sleep(interval);
    }
}

runtime::Task<void> run_health_monitor(framework::App app, KeloConnectClient client) {
    HealthAnnouncer announce = [app](const KeloConnectHealth& record) {
        // A failed emission is dropped: the stored record keeps the news for "kelo_connect_health".
        (void)app.emit(kHealthChangedEvent, record.to_json());
    };
    co_await run_health_monitor_with(std::move(client), std::move(announce));
}

}  // namespace health
}  // namespace kelo::kelo_connect
