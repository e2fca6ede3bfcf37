// The two channels between the voice commands and a session's sender task: the audio channel
// (room for 64 chunks) and the stop channel (room for one signal). The commands hold the
// sending ends; the sender task holds both receiving ends, with its keep-alive timer, in one
// SenderInbox, which lets it look at all three in a fixed order of priority and wait for any of
// them with a single wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::voice_stt {

using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioChannelCapacity = 64;

struct SessionChannels;

// The one sender of the audio channel; destroying it closes the channel (the sender task then
// sends what is queued and ends).
class AudioSender {
public:
    explicit AudioSender(std::shared_ptr<SessionChannels> channels);
    ~AudioSender();
    AudioSender(AudioSender&&) noexcept = default;
    AudioSender& operator=(AudioSender&&) noexcept;
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    enum class Refusal { Full, Closed };
    // Queues the chunk without waiting; refused when 64 chunks wait or the sender task has
    // ended (the chunk is then dropped).
    support::Result<void, Refusal> try_send(AudioChunk chunk) const;

private:
    void close();
    std::shared_ptr<SessionChannels> channels_;
};

class StopSender {
public:
    explicit StopSender(std::shared_ptr<SessionChannels> channels);
    // Signals stop; false when the sender task has already ended. Never waits: a session is
    // taken out of the state before it is signalled, so its one slot is always free.
    bool send() const;

private:
    std::shared_ptr<SessionChannels> channels_;
};

// What the sender task receives, in its order of priority.
class SenderInbox {
public:
    explicit SenderInbox(std::shared_ptr<SessionChannels> channels);
    // Closes both channels and drops the chunks still queued: later chunks are refused.
    ~SenderInbox();
    SenderInbox(SenderInbox&& other) noexcept;
    SenderInbox& operator=(SenderInbox&&) = delete;
    SenderInbox(const SenderInbox&) = delete;
    SenderInbox& operator=(const SenderInbox&) = delete;

    // Starts the keep-alive timer on the process clock: its first tick is due at once, later
    // ones every `period` from the first. Ticks that fall due while nobody takes them are kept
    // and taken one by one later.
    void start_keep_alive(runtime::Duration period);

    bool take_stop();
    std::optional<AudioChunk> take_chunk();
    // True once the audio sender is gone, every chunk it queued has been taken and no stop
    // signal waits. Call it after take_chunk() found nothing. A session is signalled before its
    // audio sender goes, so a stop that came after take_stop() looked still wins over the end.
    bool audio_finished() const;
    bool take_tick();
    // Returns when a channel may have changed or a tick may have fallen due.
    runtime::Task<void> wait();

private:
    std::shared_ptr<SessionChannels> channels_;
    runtime::AbortHandle ticker_;
    bool audio_closed_seen_ = false;
};

struct SessionChannelEnds {
    AudioSender audio_tx;
    StopSender stop_tx;
    SenderInbox inbox;
};

SessionChannelEnds make_session_channels();

}  // namespace kelo::voice_stt
