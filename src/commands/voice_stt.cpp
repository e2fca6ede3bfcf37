/*
 * Connects three voice commands to one shared VoiceSttState: start hands it the key, query and
 * service settings, send passes audio on to its session, and stop ends it. Each handler decodes
 * its own arguments first and then looks the state up in the App, so an argument error is reported
 * before a state error. Success is always answered with JSON null.
 */
#include "commands/voice_stt.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "config/api_keys.hpp"
#include "config/deployment.hpp"
#include "support/own_file.hpp"
#include "voice_stt/session.hpp"

namespace kelo::commands::voice_stt {

namespace stt = kelo::voice_stt;

std::string key_missing_text() {
    std::string text(kKeyMissing);
    if (const auto ignored = config::ignored_env_file()) {
        // The sentence starts with a space because it is appended directly to the full stop that
        // ends kKeyMissing.
        text += fmt::format(" The .env file {} was ignored: {}.", ignored->file.string(),
                            support::reason_with_mend(ignored->reason, ignored->file));
    }
    return text;
}

// The parameters are taken by value because the coroutine may suspend: they then live in its
// frame, whatever becomes of the caller's variables.
runtime::Task<support::Result<void, std::string>> voice_stt_start(framework::App app,
                                                                  std::shared_ptr<stt::VoiceSttState> state,
                                                                  std::string query,
                                                                  std::optional<std::string> listen_url) {
    auto key = config::deepgram_api_key();
    if (!key) co_return support::err(key_missing_text());
    // The settings are built from the deployment anew for each start, and only once a key has been
    // found.
    auto settings = stt::ServiceSettings::from(config::deployment());
    co_return co_await stt::start_session(std::move(app), std::move(state), std::move(*key), std::move(query),
                                          std::move(listen_url), std::move(settings));
}

support::Result<void, std::string> voice_stt_send_pcm(stt::VoiceSttState& state, std::vector<std::uint8_t> data) {
    return state.send_pcm(std::move(data));
}

void voice_stt_stop(stt::VoiceSttState& state) { state.stop_session(); }

void register_voice_stt_commands(Registry& registry) {
    registry.add("voice_stt_start", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(query, args.text("query"));
        KELO_CO_TRY(listen_url, args.optional_text("listenUrl"));
        // This is a shared pointer, and moving it into the start keeps the state alive for as long
        // as the connecting takes.
        KELO_CO_TRY(state, managed_state<stt::VoiceSttState>(app, args));
        KELO_CO_TRY_VOID(
            co_await voice_stt_start(std::move(app), std::move(state), std::move(query), std::move(listen_url)));
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_send_pcm", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(data, args.byte_array("data"));
        KELO_CO_TRY(state, managed_state<stt::VoiceSttState>(app, args));
        // Nothing is awaited here: the bytes are handed over synchronously, and the local `state`
        // keeps the object alive for the reference the body takes.
        KELO_CO_TRY_VOID(voice_stt_send_pcm(*state, std::move(data)));
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_stop", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        // The lookup is the one step of this command that can report an error, since the stop
        // itself returns nothing.
        KELO_CO_TRY(state, managed_state<stt::VoiceSttState>(app, args));
        voice_stt_stop(*state);
        co_return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace kelo::commands::voice_stt
