#include <utility>

#include "voice_stt/event.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

runtime::Task<void> voice_stt_receiver_task(WebSocketReceiver receiver, framework::App app) {
    for (;;) {
        Incoming incoming = co_await receiver.next();
        switch (incoming.kind) {
            case Incoming::Kind::Text: {
                const VoiceSttEvent event = VoiceSttEvent::from_service_text(incoming.text);
                emit_voice_stt_event(app, event);
                // A message that cannot be relayed ends the stream as a failed read does.
                if (event.is_error()) co_return;
                break;
            }
            case Incoming::Kind::Other:
                break;
            case Incoming::Kind::Closed:
                emit_voice_stt_event(app, VoiceSttEvent::closed());
                co_return;
            case Incoming::Kind::Failed:
                emit_voice_stt_event(app, VoiceSttEvent::error(std::move(incoming.text)));
                co_return;
            case Incoming::Kind::Ended:
                co_return;
        }
    }
}

}  // namespace kelo::voice_stt
