#include "voice_stt/session_store.hpp"

#include <utility>

namespace kelo::voice_stt {

void VoiceSttState::stop_stored_locked() {
    if (!session_) return;
    VoiceSession taken = std::move(*session_);
    session_.reset();
    (void)taken.stop_tx.send();
}

void VoiceSttState::forget_start_locked(const std::shared_ptr<OpeningStop>& start) {
    std::erase(starts_, start);
}

std::shared_ptr<OpeningStop> VoiceSttState::begin_start() {
    auto start = std::make_shared<OpeningStop>();
    std::lock_guard lock(mutex_);
    stop_stored_locked();
    starts_.push_back(start);
    return start;
}

void VoiceSttState::end_start(const std::shared_ptr<OpeningStop>& start) {
    std::lock_guard lock(mutex_);
    forget_start_locked(start);
}

bool VoiceSttState::store(const std::shared_ptr<OpeningStop>& start, VoiceSession session) {
    std::lock_guard lock(mutex_);
    forget_start_locked(start);
    // Checked under the lock that stop_session() takes, so a stop either finds the session
    // stored or finds this start stopped.
    if (start->stopped()) return false;
    if (session_) (void)session_->stop_tx.send();
    session_ = std::move(session);
    return true;
}

void VoiceSttState::stop_session() {
    std::lock_guard lock(mutex_);
    stop_stored_locked();
    // Under the lock, so that a start storing its session now finds itself stopped. Each stop
    // only puts the start's failure where that start waits, and never waits itself.
    for (const auto& start : starts_) start->stop();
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
