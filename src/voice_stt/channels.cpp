#include "voice_stt/channels.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/queue.hpp"

namespace kelo::voice_stt {

struct SessionChannels {
    runtime::Queue<AudioChunk> audio{kAudioChannelCapacity};
    runtime::Queue<std::monostate> stop{1};
    // Rung after every change of the two channels. The sender task only waits on it and then
    // looks at both channels itself, so a ring it misses or takes twice changes nothing.
    runtime::Queue<std::monostate> doorbell{1};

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

SenderInbox::SenderInbox(std::shared_ptr<SessionChannels> channels) : channels_(std::move(channels)) {}

SenderInbox::~SenderInbox() {
    if (!channels_) return;
    channels_->audio.close();
    channels_->stop.close();
    while (channels_->audio.try_pop()) {
    }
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

bool SenderInbox::audio_finished() const { return audio_closed_seen_; }

runtime::Task<void> SenderInbox::wait(runtime::Clock& clock, runtime::SteadyTime deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto channels = channels_;
    co_await (channels->doorbell.pop() || clock.sleep(deadline - clock.now()));
}

SessionChannelEnds make_session_channels() {
    auto channels = std::make_shared<SessionChannels>();
    return SessionChannelEnds{AudioSender(channels), StopSender(channels), SenderInbox(channels)};
}

}  // namespace kelo::voice_stt
