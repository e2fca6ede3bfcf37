#include "voice_stt/session.hpp"

#include <utility>

#include "config/ca_file.hpp"
#include "support/outside_text.hpp"
#include "support/secrets.hpp"
#include "voice_stt/event.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

ServiceSettings ServiceSettings::from(const config::DeploymentSettings& settings) {
    // Read at every start, so that a file swapped in since the last one is checked as it was.
    config::CaFileTrust ca_file = config::read_ca_file("deepgramCaFile", settings.deepgram_ca_file);
    return ServiceSettings{listen_endpoints(settings), TlsTrust{std::move(ca_file.pem), std::move(ca_file.ignored)}};
}

runtime::Task<support::Result<void, std::string>> start_session(framework::App app,
                                                                std::shared_ptr<VoiceSttState> state,
                                                                std::string key, std::string query,
                                                                std::optional<std::string> listen_url,
                                                                ServiceSettings settings) {
    state->stop_session();

    KELO_CO_TRY(chosen, select_listen_url(listen_url, settings.endpoints));
    auto url = listen_request_url(chosen, query);
    if (!url) co_return support::err("Invalid Deepgram URL: " + url.error());
    auto authorization = authorization_value(key);
    if (!authorization) co_return support::err("Invalid Deepgram auth header: " + authorization.error());

    OpeningRequest request;
    request.url = std::move(*url);
    request.authorization = std::move(*authorization);
    // A service that declines the upgrade words its refusal itself, and could echo the key.
    support::hold_secret(support::Secret::SpeechKey, key);
    auto connected = co_await connect_websocket(std::move(request), std::move(settings.trust));
    if (!connected) co_return support::err("Deepgram connection failed: " + support::outside_text(connected.error()));

    auto channels = make_session_channels();
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) rt = &runtime::global();
    rt->spawn(voice_stt_sender_task(std::move(connected->sender), std::move(channels.inbox)));
    rt->spawn(voice_stt_receiver_task(std::move(connected->receiver), app));

    VoiceSession session{std::move(channels.audio_tx), std::move(channels.stop_tx)};
    state->store(std::move(session));
    emit_voice_stt_event(app, VoiceSttEvent::open());
    co_return support::Result<void, std::string>{};
}

}  // namespace kelo::voice_stt
