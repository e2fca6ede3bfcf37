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

namespace {

// Keeps the start registered with the state while it runs, so that voice_stt_stop reaches it,
// and ends the registration however the start ends.
class RegisteredStart {
public:
    explicit RegisteredStart(std::shared_ptr<VoiceSttState> state)
        : state_(std::move(state)), stop_(state_->begin_start()) {}
    ~RegisteredStart() {
        if (stop_) state_->end_start(stop_);
    }
    RegisteredStart(const RegisteredStart&) = delete;
    RegisteredStart& operator=(const RegisteredStart&) = delete;

    const std::shared_ptr<OpeningStop>& stop() const { return stop_; }
    // False when the start was stopped meanwhile; the session is then dropped.
    bool store(VoiceSession session) { return state_->store(std::exchange(stop_, nullptr), std::move(session)); }

private:
    std::shared_ptr<VoiceSttState> state_;
    std::shared_ptr<OpeningStop> stop_;
};

}  // namespace

runtime::Task<support::Result<void, std::string>> start_session(framework::App app,
                                                                std::shared_ptr<VoiceSttState> state,
                                                                std::string key, std::string query,
                                                                std::optional<std::string> listen_url,
                                                                ServiceSettings settings) {
    RegisteredStart start(state);

    KELO_CO_TRY(chosen, select_listen_url(listen_url, settings.endpoints));
    auto url = listen_request_url(chosen, query);
    if (!url) co_return support::err("Invalid Deepgram URL: " + url.error());
    auto authorization = authorization_value(key);
    if (!authorization) co_return support::err("Invalid Deepgram auth header: " + authorization.error());

    OpeningRequest request;
    request.url = std::move(*url);
    request.authorization = std::move(*authorization);
    request.connect_timeout = state->connect_timeout();
    request.stop = start.stop();
    // A service that declines the upgrade words its refusal itself, and could echo the key.
    support::hold_secret(support::Secret::SpeechKey, key);
    auto connected = co_await connect_websocket(std::move(request), std::move(settings.trust));
    if (!connected) co_return support::err("Deepgram connection failed: " + support::outside_text(connected.error()));

    // Stored before its tasks start, so that a stop that came while the connection was being
    // made wins: the connection is then dropped unused. A chunk or a stop signal that arrives
    // before the sender task runs waits in its channel.
    auto channels = make_session_channels();
    if (!start.store(VoiceSession{std::move(channels.audio_tx), std::move(channels.stop_tx)})) {
        co_return support::err("Deepgram connection failed: " + std::string(kOpeningStoppedText));
    }
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) rt = &runtime::global();
    rt->spawn(voice_stt_sender_task(std::move(connected->sender), std::move(channels.inbox)));
    rt->spawn(voice_stt_receiver_task(std::move(connected->receiver), app));
    emit_voice_stt_event(app, VoiceSttEvent::open());
    co_return support::Result<void, std::string>{};
}

}  // namespace kelo::voice_stt
