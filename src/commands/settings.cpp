/*
 * Binds six command names to thin bodies that keep no state between calls. The fingerprint is
 * computed from the App's data directory, the refresh token is filed under the App's identifier,
 * and the key check asks config. Error texts pass unchanged through KELO_TRY or null_or_error into
 * the Outcome, while a success that has no value to report is answered with JSON null.
 */
#include "commands/settings.hpp"

#include "commands/command_table.hpp"
#include "config/api_keys.hpp"
#include "secure_store/refresh_token.hpp"
#include "system/fingerprint.hpp"

namespace kelo::commands::settings {

nlohmann::ordered_json PlatformCapabilities::to_json() const {
    nlohmann::ordered_json j;
    // The wire keys are camelCase, unlike the fields, and ordered_json keeps them in the order
    // they are inserted here.
    j["exactPms"] = exact_pms;
    j["uia"] = uia;
    j["keloConnect"] = kelo_connect;
    return j;
}

// Empty braces leave the member defaults in place, so all three flags are true.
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

namespace {

// Adapts a result without a value to a command reply: the error text is moved on as it is, success
// becomes null. Storing and clearing the token share it.
Outcome null_or_error(support::Result<void, std::string> done) {
    if (!done) return support::err(std::move(done).error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_settings_commands(Registry& registry) {
    registry.add("get_platform_capabilities", MainBody([](const framework::App&, const Args&) -> Outcome {
        return get_platform_capabilities().to_json();
    }));
    registry.add("check_api_key", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return nlohmann::ordered_json(check_api_key());
    }));
    registry.add("get_machine_fingerprint", MainBody([](const framework::App& app, const Args&) -> Outcome {
        KELO_TRY(fingerprint, get_machine_fingerprint(app));
        return nlohmann::ordered_json(std::move(fingerprint));
    }));
    registry.add("secure_load_refresh_token", MainBody([](const framework::App& app, const Args&) -> Outcome {
        KELO_TRY(token, secure_load_refresh_token(app));
        // An absent token is a normal answer, null, and not an error; a failure of the load itself
        // has already returned on the line above.
        if (!token) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(std::move(*token));
    }));
    registry.add("secure_store_refresh_token", MainBody([](const framework::App& app, const Args& args) -> Outcome {
        // Decoding comes first, so a call whose "token" cannot be read ends before the credential
        // store is touched.
        KELO_TRY(token, args.text("token"));
        return null_or_error(secure_store_refresh_token(app, token));
    }));
    registry.add("secure_clear_refresh_token", MainBody([](const framework::App& app, const Args&) -> Outcome {
        return null_or_error(secure_clear_refresh_token(app));
    }));
}

}  // namespace kelo::commands::settings
