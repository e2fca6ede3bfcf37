// The two detached tasks of a voice session, one per direction of its connection. Neither
// touches VoiceSttState: the sender is reached only through its two channels, the receiver
// speaks only through "voice-stt" events.
#pragma once

#include <chrono>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "voice_stt/channels.hpp"
#include "voice_stt/websocket_client.hpp"

namespace kelo::voice_stt {

// The service's control messages, byte for byte.
inline constexpr std::string_view kKeepAliveMessage = R"({"type":"KeepAlive"})";
inline constexpr std::string_view kCloseStreamMessage = R"({"type":"CloseStream"})";

inline constexpr std::chrono::seconds kKeepAlivePeriod{3};

// Moves audio chunks to the service, sends a keep-alive at once and then every 3 seconds, and
// on the stop signal sends the close-stream message, waits up to kCloseTimeout for the service
// to close after its last results, and sends the close frame only to a service that has not.
// When several things are ready it takes the stop signal first, then a chunk, then a
// keep-alive. Ends after the stop, when the audio channel is closed and drained, or when a send
// fails; it emits and logs nothing.
runtime::Task<void> voice_stt_sender_task(WebSocketSender sender, SenderInbox inbox);

// Relays every text message of the service as "voice-stt" {kind "message"}; ends on the
// service's close frame ("closed"), a failed read ("error" with the client's description) or
// the end of the stream (no event). A message nested too deeply to relay is the stream's last
// event ("error", as for a failed read): the connection is still read to its end, so that the
// service's answer to the close frame ends it, and what arrives after it is dropped. Binary
// messages and pings are not relayed.
runtime::Task<void> voice_stt_receiver_task(WebSocketReceiver receiver, framework::App app);

}  // namespace kelo::voice_stt
