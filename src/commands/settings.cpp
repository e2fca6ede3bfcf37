#include "commands/settings.hpp"

#include "config/api_keys.hpp"

namespace kelo::commands::settings {

nlohmann::ordered_json PlatformCapabilities::to_json() const {
    nlohmann::ordered_json j;
    j["exactPms"] = exact_pms;
    j["uia"] = uia;
    j["keloConnect"] = kelo_connect;
    return j;
}

PlatformCapabilities get_platform_capabilities() { return {}; }

bool check_api_key() { return config::anthropic_api_key().has_value(); }

}  // namespace kelo::commands::settings
