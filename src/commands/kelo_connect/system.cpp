/*
 * Exposes the connector client's own operations: its configuration view, the base URL, a ping and
 * a health report. The configuration read and the debug snapshot command are registered as
 * main-thread bodies and answer within the dispatch; the other three are tasks that wait on the
 * client.
 */
#include "commands/kelo_connect/system.hpp"

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"

namespace kelo::commands::kelo_connect::system {

kc::KeloConnectConfigView get_config(const kc::KeloConnectClient& client) { return client.config_view(); }

void write_debug_snapshot(std::optional<std::string>, nlohmann::json) {}

runtime::Task<support::Result<kc::KeloConnectConfigView, std::string>> set_base_url(kc::KeloConnectClient client,
                                                                                    std::string base_url) {
    // The client's result is passed on unchanged, with no display() step as in ping, because its
    // error is already text.
    co_return co_await client.set_base_url(std::move(base_url));
}

runtime::Task<support::Result<kc::PingResult, std::string>> ping(kc::KeloConnectClient client) {
    auto latency = co_await client.ping();
    if (!latency) co_return support::err(latency.error().display());
    co_return kc::PingResult{*latency};
}

// Has no error channel: the outcome is a record, so the command below has an error text to send
// just when the client is not managed.
runtime::Task<kc::KeloConnectHealth> health(kc::KeloConnectClient client) { co_return co_await client.health(); }

void register_system_commands(Registry& registry) {
    registry.add("kelo_connect_get_config", MainBody([](const framework::App& app, const Args& args) -> Outcome {
        KELO_TRY(client, connector(app, args));
        return get_config(client).to_json();
    }));
    registry.add("kelo_connect_write_debug_snapshot", MainBody([](const framework::App&, const Args& args) -> Outcome {
        KELO_TRY(file_name, args.optional_text("fileName"));
        KELO_TRY(payload, args.any("payload"));
        write_debug_snapshot(std::move(file_name), std::move(payload));
        return nlohmann::ordered_json(nullptr);
    }));
    registry.add("kelo_connect_set_base_url", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        // Here the argument is decoded before the client is fetched, so a bad baseUrl is reported
        // even when the client is missing.
        KELO_CO_TRY(base_url, args.text("baseUrl"));
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(view, co_await set_base_url(std::move(client), std::move(base_url)));
        co_return view.to_json();
    }));
    registry.add("kelo_connect_ping", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(pinged, co_await ping(std::move(client)));
        co_return pinged.to_json();
    }));
    registry.add("kelo_connect_health", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        // A plain await, since health returns the record itself and not a Result for KELO_CO_TRY
        // to unwrap.
        auto record = co_await health(std::move(client));
        co_return record.to_json();
    }));
}

}  // namespace kelo::commands::kelo_connect::system
