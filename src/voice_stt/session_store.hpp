// The managed state of the speech bridge: at most one voice session per application. The lock
// is held only for a few steps that never wait (the stop signal's single slot is always free
// when it is sent), so a plain mutex serves the commands running on the runtime's workers.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "voice_stt/channels.hpp"

namespace kelo::voice_stt {

// The running session as the commands see it: the sending ends of its two channels. Its tasks
// and connection are not kept here; the channels are the only way to reach them. Dropping a
// session closes its audio channel but signals no stop.
struct VoiceSession {
    AudioSender audio_tx;
    StopSender stop_tx;
};

inline constexpr std::string_view kNotStarted = "Voice STT session not started";
inline constexpr std::string_view kBufferFull = "Voice STT send buffer full";

class VoiceSttState {
public:
    VoiceSttState() = default;
    VoiceSttState(const VoiceSttState&) = delete;
    VoiceSttState& operator=(const VoiceSttState&) = delete;

    // Takes the stored session out, if any, and sends it one stop signal (a sender task that
    // has already ended is ignored).
    void stop_session();

    // Stores a new session. One stored in the meantime (another start finished first) is
    // displaced and, like one taken out by stop_session, gets its stop signal.
    void store(VoiceSession session);

    // Queues one chunk for the stored session's sender without waiting: "Voice STT session not
    // started" when nothing is stored, "Voice STT send buffer full" when 64 chunks wait or the
    // sender has ended (the chunk is dropped and the session stays).
    support::Result<void, std::string> send_pcm(AudioChunk chunk);

    bool has_session() const;

private:
    mutable std::mutex mutex_;
    std::optional<VoiceSession> session_;
};

}  // namespace kelo::voice_stt
