#include <utility>

#include "runtime/clock.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

runtime::Task<void> voice_stt_sender_task(WebSocketSender sender, SenderInbox inbox) {
    inbox.start_keep_alive(kKeepAlivePeriod);
    for (;;) {
        if (inbox.take_stop()) {
            // The service answers the close-stream message with its last results and then
            // closes; a close frame of ours before that would cut them off (a peer that has
            // received one may send no more data). So ours goes only to a service that has not
            // closed within the close time-out, counted from the close-stream message.
            const runtime::SteadyTime deadline = runtime::clock().now() + kCloseTimeout;
            auto sent = co_await sender.send_text(kCloseStreamMessage);
            if (sent) (void)co_await sender.wait_for_service_close(deadline);
            (void)co_await sender.close();
            co_return;
        }
        if (auto chunk = inbox.take_chunk()) {
            auto sent = co_await sender.send_binary(std::move(*chunk));
            if (!sent) co_return;
            continue;
        }
        if (inbox.audio_finished()) co_return;
        if (inbox.take_tick()) {
            auto sent = co_await sender.send_text(kKeepAliveMessage);
            if (!sent) co_return;
            continue;
        }
        co_await inbox.wait();
    }
}

}  // namespace kelo::voice_stt
