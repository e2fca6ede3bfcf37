// The voice commands: one streaming speech session between the web interface and the speech
// service. The module decodes and registers the three commands; the bodies stay thin and the
// session lives in voice_stt/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "voice_stt/session_store.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::voice_stt {

inline constexpr std::string_view kKeyMissing =
    "Deepgram API key not configured. Add DEEPGRAM_API_KEY to your .env file.";

// kKeyMissing, and when start-up ignored a `.env` file for who could have written it, which file
// and why, with the mend: " The .env file PATH was ignored: writable by group or others (chmod
// go-w PATH)."
std::string key_missing_text();

// Without a key, fails before anything else happens (a running session keeps running).
runtime::Task<support::Result<void, std::string>> voice_stt_start(framework::App app,
                                                                  std::shared_ptr<kelo::voice_stt::VoiceSttState> state,
                                                                  std::string query,
                                                                  std::optional<std::string> listen_url);

support::Result<void, std::string> voice_stt_send_pcm(kelo::voice_stt::VoiceSttState& state,
                                                      std::vector<std::uint8_t> data);

// Ends the stored session and every start still connecting (each fails at once). Never fails;
// emits nothing.
void voice_stt_stop(kelo::voice_stt::VoiceSttState& state);

// Registers "voice_stt_start", "voice_stt_send_pcm" and "voice_stt_stop".
void register_voice_stt_commands(Registry& registry);

}  // namespace kelo::commands::voice_stt
