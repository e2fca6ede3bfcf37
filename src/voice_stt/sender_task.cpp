#include <utility>

#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

runtime::Task<void> voice_stt_sender_task(WebSocketSender sender, SenderInbox inbox) {
    inbox.start_keep_alive(kKeepAlivePeriod);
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
        if (inbox.take_tick()) {
            auto sent = co_await sender.send_text(kKeepAliveMessage);
            if (!sent) co_return;
            continue;
        }
        co_await inbox.wait();
    }
}

}  // namespace kelo::voice_stt
