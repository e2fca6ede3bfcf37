// The connector commands that concern the client itself: its configuration, the address change, the
// on-demand probe and the stored health record, and the debug snapshot the web interface may send
// (accepted and discarded). The module decodes and registers its commands next to their bodies;
// commands.hpp registers the whole family.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelo_connect/client.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::kelo_connect::system {

namespace kc = kelo::kelo_connect;

// Waits on the calling thread for the client-state read lock; cannot fail.
kc::KeloConnectConfigView get_config(const kc::KeloConnectClient& client);

// Writes nothing: the snapshot's name and payload are dropped.
void write_debug_snapshot(std::optional<std::string> file_name, nlohmann::json payload);

// The validation or settings-file text, unchanged, on failure.
runtime::Task<support::Result<kc::KeloConnectConfigView, std::string>> set_base_url(kc::KeloConnectClient client,
                                                                                    std::string base_url);

// "network error: {}" with the health reason when the connector is not online.
runtime::Task<support::Result<kc::PingResult, std::string>> ping(kc::KeloConnectClient client);

runtime::Task<kc::KeloConnectHealth> health(kc::KeloConnectClient client);

// Registers "kelo_connect_get_config", "kelo_connect_write_debug_snapshot",
// "kelo_connect_set_base_url", "kelo_connect_ping" and "kelo_connect_health".
void register_system_commands(Registry& registry);

}  // namespace kelo::commands::kelo_connect::system
