// The managed state of the speech bridge: at most one voice session per application, and the
// starts that are still connecting. The lock is held only for a few steps that never wait (the
// stop signal's single slot is always free when it is sent, and a start under way is only told
// to stop), so a plain mutex serves the commands running on the runtime's workers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "support/result.hpp"
#include "voice_stt/channels.hpp"
#include "voice_stt/opening_stop.hpp"
#include "voice_stt/websocket_client.hpp"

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
    // `connect_timeout` bounds each start's way up to an open connection.
    explicit VoiceSttState(runtime::Duration connect_timeout = kConnectTimeout) : connect_timeout_(connect_timeout) {}
    VoiceSttState(const VoiceSttState&) = delete;
    VoiceSttState& operator=(const VoiceSttState&) = delete;

    runtime::Duration connect_timeout() const { return connect_timeout_; }

    // A start begins: the stored session, if any, is taken out and sent its stop signal, and the
    // start is registered until store() or end_start(), so that stop_session() reaches it too.
    std::shared_ptr<OpeningStop> begin_start();
    // A start that failed is no longer under way.
    void end_start(const std::shared_ptr<OpeningStop>& start);
    // Stores the session of a start and ends the start; false, storing nothing, when the start
    // was stopped meanwhile (the caller drops the session). One stored in the meantime (another
    // start finished first) is displaced and, like one taken out by stop_session, gets its stop
    // signal.
    bool store(const std::shared_ptr<OpeningStop>& start, VoiceSession session);

    // voice_stt_stop: takes the stored session out, if any, and sends it one stop signal (a
    // sender task that has already ended is ignored), and stops every start still under way.
    void stop_session();

    // Queues one chunk for the stored session's sender without waiting: "Voice STT session not
    // started" when nothing is stored, "Voice STT send buffer full" when 64 chunks wait or the
    // sender has ended (the chunk is dropped and the session stays).
    support::Result<void, std::string> send_pcm(AudioChunk chunk);

    bool has_session() const;

private:
    void stop_stored_locked();
    void forget_start_locked(const std::shared_ptr<OpeningStop>& start);

    const runtime::Duration connect_timeout_;
    mutable std::mutex mutex_;
    std::optional<VoiceSession> session_;
    std::vector<std::shared_ptr<OpeningStop>> starts_;
};

}  // namespace kelo::voice_stt
