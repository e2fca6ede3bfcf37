// How a voice_stt_stop reaches a voice_stt_start that is still connecting: the start registers
// one of these with the state, the stop signals it, and the WebSocket client, which is waiting
// for the look-up, TCP, TLS or the upgrade, gives the opening up at once.
#pragma once

#include <functional>
#include <mutex>

namespace kelo::voice_stt {

class OpeningStop {
public:
    // Ends the opening under way; one that has not begun yet is ended as soon as it begins. Never
    // waits; a second call does nothing.
    void stop();
    bool stopped() const;

    // The opening's way to be told: `hook` runs once, on the thread that calls stop() (at once,
    // on this thread, when stop() came first). It must not wait. An empty hook unregisters.
    void on_stop(std::function<void()> hook);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::function<void()> hook_;
};

}  // namespace kelo::voice_stt
