#include "commands/voice_stt.hpp"

#include <utility>

#include "config/api_keys.hpp"
#include "config/deployment.hpp"
#include "voice_stt/session.hpp"

namespace kelo::commands::voice_stt {

namespace stt = kelo::voice_stt;

runtime::Task<support::Result<void, std::string>> voice_stt_start(framework::App app,
                                                                  std::shared_ptr<stt::VoiceSttState> state,
                                                                  std::string query,
                                                                  std::optional<std::string> listen_url) {
    auto key = config::deepgram_api_key();
    if (!key) co_return support::err(std::string(kKeyMissing));
    auto settings = stt::ServiceSettings::from(config::deployment());
    co_return co_await stt::start_session(std::move(app), std::move(state), std::move(*key), std::move(query),
                                          std::move(listen_url), std::move(settings));
}

support::Result<void, std::string> voice_stt_send_pcm(stt::VoiceSttState& state, std::vector<std::uint8_t> data) {
    return state.send_pcm(std::move(data));
}

void voice_stt_stop(stt::VoiceSttState& state) { state.stop_session(); }

}  // namespace kelo::commands::voice_stt
