// Opening a voice session: the steps of voice_stt_start after the key lookup, in their order.
#pragma once

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "voice_stt/listen_request.hpp"
#include "voice_stt/session_store.hpp"
#include "voice_stt/websocket_client.hpp"

namespace kelo::voice_stt {

// Where the speech service is and whom the client trusts; read from the deployment settings,
// the CA file they name included.
struct ServiceSettings {
    ListenEndpoints endpoints;
    TlsTrust trust;

    static ServiceSettings from(const config::DeploymentSettings& settings);
};

// Stops the stored session, checks the listen URL, forms the request (listen URL + "?" + query,
// the query verbatim), checks the Authorization value, connects without holding the state's
// lock and within the state's connect time-out, stores the session, starts the sender and
// receiver tasks on the runtime running the caller and emits "voice-stt" {kind "open"}. A
// voice_stt_stop while it connects ends it at once with "Deepgram connection failed: the start
// was stopped". The error is the text the web interface sees; no failure leaves a session stored.
runtime::Task<support::Result<void, std::string>> start_session(framework::App app,
                                                                std::shared_ptr<VoiceSttState> state,
                                                                std::string key, std::string query,
                                                                std::optional<std::string> listen_url,
                                                                ServiceSettings settings);

}  // namespace kelo::voice_stt
