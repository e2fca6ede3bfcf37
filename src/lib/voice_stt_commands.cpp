/*
 * Binds the speech-to-text commands for starting, feeding and stopping to commands::voice_stt. All
 * three work on one shared state object looked up in the app at each call, and they answer null on
 * success. Arguments are decoded before the state is looked up, so a bad argument is reported
 * ahead of a missing state.
 */
#include <utility>

#include "commands/voice_stt.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {
namespace {

using kelo::voice_stt::VoiceSttState;

// The state is registered at start-up; a build without it answers instead of crashing.
support::Result<std::shared_ptr<VoiceSttState>, std::string> voice_state(const framework::App& app,
                                                                         const Args& args) {
    // The shared pointer keeps the state alive while the calling coroutine holds it.
    if (auto state = app.state<VoiceSttState>()) return state;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

}  // namespace

void register_voice_stt_commands(Registry& registry) {
    registry.add("voice_stt_start", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(query, args.text("query"));
        KELO_CO_TRY(listen_url, args.optional_text("listenUrl"));
        KELO_CO_TRY(state, voice_state(app, args));
        // The app is moved only here, after the state lookup above has finished with it.
        KELO_CO_TRY_VOID(co_await commands::voice_stt::voice_stt_start(std::move(app), std::move(state), std::move(query),
                                                                       std::move(listen_url)));
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_send_pcm", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(data, args.byte_array("data"));
        KELO_CO_TRY(state, voice_state(app, args));
        KELO_CO_TRY_VOID(commands::voice_stt::voice_stt_send_pcm(*state, std::move(data)));
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_stop", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(state, voice_state(app, args));
        // Stopping yields no result to check, so once the state is found the answer is null.
        commands::voice_stt::voice_stt_stop(*state);
        co_return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace kelo::lib
