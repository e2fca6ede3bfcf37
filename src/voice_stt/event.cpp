#include "voice_stt/event.hpp"

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/json.hpp"

namespace kelo::voice_stt {

VoiceSttEvent VoiceSttEvent::open() { return VoiceSttEvent{"open", std::nullopt, std::nullopt}; }

std::string service_message_too_deep_text() {
    return fmt::format("the service sent a message nested deeper than {} levels", support::kMaxJsonDepth);
}

VoiceSttEvent VoiceSttEvent::from_service_text(std::string_view text) {
    auto value = support::parse_json(text);
    if (value) return VoiceSttEvent{"message", std::move(value).value(), std::nullopt};
    if (value.error() == support::JsonRefusal::TooDeep) return error(service_message_too_deep_text());
    return VoiceSttEvent{"message", std::nullopt, std::nullopt};
}

VoiceSttEvent VoiceSttEvent::closed() { return VoiceSttEvent{"closed", std::nullopt, std::nullopt}; }

VoiceSttEvent VoiceSttEvent::error(std::string description) {
    return VoiceSttEvent{"error", std::nullopt, std::move(description)};
}

nlohmann::ordered_json VoiceSttEvent::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = kind;
    if (data) out["data"] = support::to_ordered(*data);
    if (message) out["message"] = *message;
    return out;
}

void emit_voice_stt_event(const framework::App& app, const VoiceSttEvent& event) {
    if (auto sent = app.emit(kEventName, event.to_json()); !sent) {
        log::warn(kLogTarget, "[voice_stt] emit failed: {}", sent.error());
    }
}

}  // namespace kelo::voice_stt
