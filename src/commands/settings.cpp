#include "commands/settings.hpp"

#include "config/api_keys.hpp"
#include "secure_store/refresh_token.hpp"
#include "system/fingerprint.hpp"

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

support::Result<std::string, std::string> get_machine_fingerprint(const framework::App& app) {
    return system::fingerprint::compute_machine_fingerprint(app.app_data_dir());
}

support::Result<void, std::string> secure_store_refresh_token(const framework::App& app, std::string_view token) {
    return secure_store::store_refresh_token(app.identifier(), token);
}

support::Result<std::optional<std::string>, std::string> secure_load_refresh_token(const framework::App& app) {
    return secure_store::load_refresh_token(app.identifier());
}

support::Result<void, std::string> secure_clear_refresh_token(const framework::App& app) {
    return secure_store::clear_refresh_token(app.identifier());
}

}  // namespace kelo::commands::settings
