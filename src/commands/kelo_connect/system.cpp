#include "commands/kelo_connect/system.hpp"

namespace kelo::commands::kelo_connect::system {

kc::KeloConnectConfigView get_config(const kc::KeloConnectClient& client) { return client.config_view(); }

void write_debug_snapshot(std::optional<std::string>, nlohmann::json) {}

runtime::Task<support::Result<kc::KeloConnectConfigView, std::string>> set_base_url(kc::KeloConnectClient client,
                                                                                    std::string base_url) {
    co_return co_await client.set_base_url(std::move(base_url));
}

runtime::Task<support::Result<kc::PingResult, std::string>> ping(kc::KeloConnectClient client) {
    auto latency = co_await client.ping();
    if (!latency) co_return support::err(latency.error().display());
    co_return kc::PingResult{*latency};
}

runtime::Task<kc::KeloConnectHealth> health(kc::KeloConnectClient client) { co_return co_await client.health(); }

}  // namespace kelo::commands::kelo_connect::system
