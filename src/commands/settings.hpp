// The shell's own small commands: what this build can do, whether a model key is configured,
// the machine fingerprint and the refresh token in the credential store. The module holds their
// registration and argument decoding with the bodies, which stay thin and call system/,
// secure_store/ and config/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::settings {

struct PlatformCapabilities {
    bool exact_pms = true;
    bool uia = true;
    bool kelo_connect = true;

    nlohmann::ordered_json to_json() const;
};

// What this build can do; consults nothing (not even whether Exact runs).
PlatformCapabilities get_platform_capabilities();

// Whether an Anthropic key is configured; the key is not checked with the service.
bool check_api_key();

// The machine fingerprint (64 lowercase hex characters) for this installation.
support::Result<std::string, std::string> get_machine_fingerprint(const framework::App& app);

// The refresh token in the credential store, under the application identifier.
support::Result<void, std::string> secure_store_refresh_token(const framework::App& app, std::string_view token);
support::Result<std::optional<std::string>, std::string> secure_load_refresh_token(const framework::App& app);
support::Result<void, std::string> secure_clear_refresh_token(const framework::App& app);

// Registers "get_platform_capabilities", "check_api_key", "get_machine_fingerprint" and the
// three refresh-token commands.
void register_settings_commands(Registry& registry);

}  // namespace kelo::commands::settings
