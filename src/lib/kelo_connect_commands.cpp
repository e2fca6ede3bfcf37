// The connector commands: argument decoding and registration. The bodies live in
// commands/kelo_connect/.
#include <memory>
#include <utility>

#include "commands/kelo_connect/system.hpp"
#include "kelo_connect/client.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {
namespace {

using kelo::kelo_connect::KeloConnectClient;

// The client is registered at start-up; a build without it answers instead of crashing.
support::Result<KeloConnectClient, std::string> connector(const framework::App& app, const Args& args) {
    if (auto client = app.state<KeloConnectClient>()) return *client;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

// --- Client, address, ping and health ---------------------------------------------------------

void register_client_commands(Registry& registry) {
    namespace cmd = commands::kelo_connect::system;

    registry.add("kelo_connect_get_config", MainBody([](const framework::App& app, const Args& args) -> Outcome {
        auto client = connector(app, args);
        if (!client) return support::err(std::move(client).error());
        return cmd::get_config(*client).to_json();
    }));
    registry.add("kelo_connect_write_debug_snapshot", MainBody([](const framework::App&, const Args& args) -> Outcome {
        auto file_name = args.optional_text("fileName");
        if (!file_name) return support::err(std::move(file_name).error());
        auto payload = args.any("payload");
        if (!payload) return support::err(std::move(payload).error());
        cmd::write_debug_snapshot(std::move(*file_name), std::move(*payload));
        return nlohmann::ordered_json(nullptr);
    }));
    registry.add("kelo_connect_set_base_url", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto base_url = args.text("baseUrl");
        if (!base_url) co_return support::err(std::move(base_url).error());
        auto client = connector(app, args);
        if (!client) co_return support::err(std::move(client).error());
        auto view = co_await cmd::set_base_url(std::move(*client), std::move(*base_url));
        if (!view) co_return support::err(std::move(view).error());
        co_return view->to_json();
    }));
    registry.add("kelo_connect_ping", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto client = connector(app, args);
        if (!client) co_return support::err(std::move(client).error());
        auto pinged = co_await cmd::ping(std::move(*client));
        if (!pinged) co_return support::err(std::move(pinged).error());
        co_return pinged->to_json();
    }));
    registry.add("kelo_connect_health", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto client = connector(app, args);
        if (!client) co_return support::err(std::move(client).error());
        auto record = co_await cmd::health(std::move(*client));
        co_return record.to_json();
    }));
}

// --- Data commands ------------------------------------------------------------------------------

}  // namespace

void register_kelo_connect_commands(Registry& registry) {
    register_client_commands(registry);
}

}  // namespace kelo::lib
