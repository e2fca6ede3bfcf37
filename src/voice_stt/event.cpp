#include "voice_stt/event.hpp"

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/json.hpp"
#include "support/json_syntax.hpp"
#include "support/secrets.hpp"

namespace kelo::voice_stt {

VoiceSttEvent VoiceSttEvent::open() { return VoiceSttEvent{"open", std::nullopt, std::nullopt}; }

std::string service_message_too_deep_text() {
    return fmt::format("the service sent a message nested deeper than {} levels", support::kMaxJsonDepth);
}

namespace {

// The value with the held secrets taken out of each of its strings, keys included.
nlohmann::json strings_without_secrets(nlohmann::json value) {
    if (value.is_string()) return support::without_secrets(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (auto& item : value) item = strings_without_secrets(std::move(item));
        return value;
    }
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, item] : value.items()) out[support::without_secrets(key)] = strings_without_secrets(std::move(item));
    return out;
}

}  // namespace

VoiceSttEvent VoiceSttEvent::from_service_text(std::string_view given) {
    const support::json_read::PeerJsonText peer(given);
    const std::string_view text = peer.text();
    auto value = support::parse_json(text);
    if (!value && value.error() == support::JsonRefusal::TooDeep) return error(service_message_too_deep_text());
    if (!value) return VoiceSttEvent{"message", std::nullopt, std::nullopt};
    // A service that quotes the request back can hand the key back: the held secrets are taken
    // out of the text as it came, where they may stand split or encoded across its strings,
    // or out of each string of its value where that leaves no JSON value. Nothing else of the
    // message changes.
    const std::string redacted = support::without_secrets(text);
    if (redacted == text) return VoiceSttEvent{"message", std::move(value).value(), std::nullopt};
    auto without = support::parse_json(redacted);
    if (without) return VoiceSttEvent{"message", std::move(without).value(), std::nullopt};
    return VoiceSttEvent{"message", strings_without_secrets(std::move(value).value()), std::nullopt};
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
