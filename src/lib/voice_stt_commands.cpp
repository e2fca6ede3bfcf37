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
    if (auto state = app.state<VoiceSttState>()) return state;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

}  // namespace

void register_voice_stt_commands(Registry& registry) {
    registry.add("voice_stt_start", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto query = args.text("query");
        if (!query) co_return support::err(std::move(query).error());
        auto listen_url = args.optional_text("listenUrl");
        if (!listen_url) co_return support::err(std::move(listen_url).error());
        auto state = voice_state(app, args);
        if (!state) co_return support::err(std::move(state).error());
        auto started = co_await commands::voice_stt::voice_stt_start(std::move(app), std::move(*state), std::move(*query),
                                                                     std::move(*listen_url));
        if (!started) co_return support::err(std::move(started).error());
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_send_pcm", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto data = args.byte_array("data");
        if (!data) co_return support::err(std::move(data).error());
        auto state = voice_state(app, args);
        if (!state) co_return support::err(std::move(state).error());
        auto sent = commands::voice_stt::voice_stt_send_pcm(**state, std::move(*data));
        if (!sent) co_return support::err(std::move(sent).error());
        co_return nlohmann::ordered_json(nullptr);
    }));
    registry.add("voice_stt_stop", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        auto state = voice_state(app, args);
        if (!state) co_return support::err(std::move(state).error());
        commands::voice_stt::voice_stt_stop(**state);
        co_return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace kelo::lib
