#include "voice_stt/channels.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include "runtime/queue.hpp"

namespace kelo::voice_stt {

struct SessionChannels {
    runtime::Queue<AudioChunk> audio{kAudioChannelCapacity};
    runtime::Queue<std::monostate> stop{1};
    // Rung after every change of the two channels. The sender task only waits on it and then
    // looks at both channels itself, so a ring it misses or takes twice changes nothing.
    runtime::Queue<std::monostate> doorbell{1};
    std::atomic<std::uint64_t> due_ticks{0};

    void ring() { (void)doorbell.try_push(std::monostate{}); }
};

AudioSender::AudioSender(std::shared_ptr<SessionChannels> channels) : channels_(std::move(channels)) {}

AudioSender::~AudioSender() { close(); }

AudioSender& AudioSender::operator=(AudioSender&& other) noexcept {
    if (this != &other) {
        close();
        channels_ = std::move(other.channels_);
    }
    return *this;
}

void AudioSender::close() {
    if (!channels_) return;
    channels_->audio.close();
    channels_->ring();
    channels_.reset();
}

support::Result<void, AudioSender::Refusal> AudioSender::try_send(AudioChunk chunk) const {
    if (!channels_) return support::err(Refusal::Closed);
    auto queued = channels_->audio.try_push(std::move(chunk));
    if (!queued) {
        return support::err(queued.error() == runtime::QueueError::Full ? Refusal::Full : Refusal::Closed);
    }
    channels_->ring();
    return {};
}

StopSender::StopSender(std::shared_ptr<SessionChannels> channels) : channels_(std::move(channels)) {}

bool StopSender::send() const {
    auto sent = channels_->stop.try_push(std::monostate{});
    if (!sent && sent.error() == runtime::QueueError::Closed) return false;
    channels_->ring();
    return true;
}

namespace {

// The keep-alive timer: a task of its own that counts due ticks and rings. It waits only on the
// clock, so it can be aborted at any point; its sender task's inbox aborts it.
runtime::Task<void> keep_alive_ticks(std::shared_ptr<SessionChannels> channels, std::shared_ptr<runtime::Clock> clock,
                                     runtime::Duration period) {
    runtime::SteadyTime next = clock->now();
    for (;;) {
        channels->due_ticks.fetch_add(1);
        channels->ring();
        next += period;
        co_await clock->sleep(next - clock->now());
    }
}

}  // namespace

SenderInbox::SenderInbox(std::shared_ptr<SessionChannels> channels) : channels_(std::move(channels)) {}

SenderInbox::SenderInbox(SenderInbox&& other) noexcept
    : channels_(std::move(other.channels_)),
      ticker_(std::exchange(other.ticker_, runtime::AbortHandle())),
      audio_closed_seen_(other.audio_closed_seen_) {}

SenderInbox::~SenderInbox() {
    ticker_.abort();
    if (!channels_) return;
    channels_->audio.close();
    channels_->stop.close();
    while (channels_->audio.try_pop()) {
    }
}

void SenderInbox::start_keep_alive(runtime::Duration period) {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) rt = &runtime::global();
    ticker_ = runtime::spawn_abortable(*rt, keep_alive_ticks(channels_, runtime::clock_ptr(), period));
}

bool SenderInbox::take_stop() { return channels_->stop.try_pop().has_value(); }

std::optional<AudioChunk> SenderInbox::take_chunk() {
    // Closed is read first: once it is, nothing more can arrive, so an empty queue then means
    // the audio has ended.
    const bool closed = channels_->audio.closed();
    auto chunk = channels_->audio.try_pop();
    if (!chunk && closed) audio_closed_seen_ = true;
    return chunk;
}

bool SenderInbox::audio_finished() const { return audio_closed_seen_ && channels_->stop.size() == 0; }

bool SenderInbox::take_tick() {
    std::uint64_t due = channels_->due_ticks.load();
    while (due > 0) {
        if (channels_->due_ticks.compare_exchange_weak(due, due - 1)) return true;
    }
    return false;
}

runtime::Task<void> SenderInbox::wait() {
    auto channels = channels_;
    (void)co_await channels->doorbell.pop();
}

SessionChannelEnds make_session_channels() {
    auto channels = std::make_shared<SessionChannels>();
    return SessionChannelEnds{AudioSender(channels), StopSender(channels), SenderInbox(channels)};
}

}  // namespace kelo::voice_stt
