/*
 * One mutex guards the stopped flag and the hook, so whichever of stop() and on_stop() comes
 * second runs the hook.
 */
#include "voice_stt/opening_stop.hpp"

#include <utility>

namespace kelo::voice_stt {

void OpeningStop::stop() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        hook = std::move(hook_);
        hook_ = nullptr;
    }
    // Run after unlocking, because a hook that called stopped() or on_stop() would otherwise lock
    // mutex_ twice.
    if (hook) hook();
}

bool OpeningStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void OpeningStop::on_stop(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            // Replaces an earlier hook, which then never runs.
            hook_ = std::move(hook);
            return;
        }
    }
    if (hook) hook();
}

}  // namespace kelo::voice_stt
