#include <utility>

#include "runtime/clock.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

runtime::Task<void> voice_stt_sender_task(WebSocketSender sender, SenderInbox inbox) {
    const auto clock = runtime::clock_ptr();
    // Ticks are due on a fixed grid from the first one, which is due at once; a tick that fell
    // due while a send was under way is delivered afterwards, not skipped.
    runtime::SteadyTime next_tick = clock->now();
    for (;;) {
        if (inbox.take_stop()) {
            (void)co_await sender.send_text(kCloseStreamMessage);
            (void)co_await sender.close();
            co_return;
        }
        if (auto chunk = inbox.take_chunk()) {
            auto sent = co_await sender.send_binary(std::move(*chunk));
            if (!sent) co_return;
            continue;
        }
        if (inbox.audio_finished()) co_return;
        if (clock->now() >= next_tick) {
            auto sent = co_await sender.send_text(kKeepAliveMessage);
            if (!sent) co_return;
            next_tick += kKeepAlivePeriod;
            continue;
        }
        co_await inbox.wait(*clock, next_tick);
    }
}

}  // namespace kelo::voice_stt
