#include <utility>

#include "voice_stt/event.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt {

runtime::Task<void> voice_stt_receiver_task(WebSocketReceiver receiver, framework::App app) {
    // A message that cannot be relayed ends the stream for the web view as a failed read does,
    // but the connection is still read to its end: the service's answer to the close frame is
    // what ends it at once, rather than the close time-out.
    bool relaying = true;
    for (;;) {
        Incoming incoming = co_await receiver.next();
        switch (incoming.kind) {
            case Incoming::Kind::Text: {
                if (!relaying) break;
                const VoiceSttEvent event = VoiceSttEvent::from_service_text(incoming.text);
                emit_voice_stt_event(app, event);
                if (event.is_error()) relaying = false;
                break;
            }
            case Incoming::Kind::Other:
                break;
            case Incoming::Kind::Closed:
                if (relaying) emit_voice_stt_event(app, VoiceSttEvent::closed());
                co_return;
            case Incoming::Kind::Failed:
                if (relaying) emit_voice_stt_event(app, VoiceSttEvent::error(std::move(incoming.text)));
                co_return;
            case Incoming::Kind::Ended:
                co_return;
        }
    }
}

}  // namespace kelo::voice_stt
