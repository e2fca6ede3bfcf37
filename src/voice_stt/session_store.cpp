#include "voice_stt/session_store.hpp"

#include <utility>

namespace kelo::voice_stt {

void VoiceSttState::stop_session() {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    VoiceSession taken = std::move(*session_);
    session_.reset();
    (void)taken.stop_tx.send();
}

void VoiceSttState::store(VoiceSession session) {
    std::lock_guard lock(mutex_);
    if (session_) (void)session_->stop_tx.send();
    session_ = std::move(session);
}

support::Result<void, std::string> VoiceSttState::send_pcm(AudioChunk chunk) {
    std::lock_guard lock(mutex_);
    if (!session_) return support::err(std::string(kNotStarted));
    if (!session_->audio_tx.try_send(std::move(chunk))) return support::err(std::string(kBufferFull));
    return {};
}

bool VoiceSttState::has_session() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

}  // namespace kelo::voice_stt
