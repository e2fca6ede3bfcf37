/*
 * Connects the shell's command names to the functions in commands::settings. Each entry decodes
 * its arguments where it has any, makes one call and turns the result into JSON; an error ends the
 * entry early as its error text. The API key check is a coroutine body, while the other entries
 * are plain main bodies that return their outcome directly.
 */
#include "lib/command_sets.hpp"

#include "commands/settings.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

namespace {

// Gives results without a value one command form: success becomes JSON null, and a failure keeps
// its message.
Outcome null_or_error(support::Result<void, std::string> done) {
    if (!done) return support::err(std::move(done).error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_shell_commands(Registry& registry) {
    registry.add("get_platform_capabilities", MainBody([](const framework::App&, const Args&) -> Outcome {
        return commands::settings::get_platform_capabilities().to_json();
    }));
    registry.add("check_api_key", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return nlohmann::ordered_json(commands::settings::check_api_key());
    }));
    registry.add("get_machine_fingerprint", MainBody([](const framework::App& app, const Args&) -> Outcome {
        KELO_TRY(fingerprint, commands::settings::get_machine_fingerprint(app));
        return nlohmann::ordered_json(std::move(fingerprint));
    }));
    registry.add("secure_load_refresh_token", MainBody([](const framework::App& app, const Args&) -> Outcome {
        KELO_TRY(token, commands::settings::secure_load_refresh_token(app));
        // An empty optional is a success with null, which the caller can tell from a failed load,
        // already returned as an error above.
        if (!token) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(std::move(*token));
    }));
    registry.add("secure_store_refresh_token", MainBody([](const framework::App& app, const Args& args) -> Outcome {
        KELO_TRY(token, args.text("token"));
        return null_or_error(commands::settings::secure_store_refresh_token(app, token));
    }));
    registry.add("secure_clear_refresh_token", MainBody([](const framework::App& app, const Args&) -> Outcome {
        return null_or_error(commands::settings::secure_clear_refresh_token(app));
    }));
}

}  // namespace kelo::lib
