// The payload of the event "voice-stt" and the one function that emits it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace kelo::voice_stt {

inline constexpr std::string_view kLogTarget = "kelo_lib::commands::voice_stt";
inline constexpr std::string_view kEventName = "voice-stt";

// The "error" event's text for a service message nested too deeply to be relayed.
std::string service_message_too_deep_text();

struct VoiceSttEvent {
    std::string kind;                   // "open", "message", "closed" or "error"
    std::optional<nlohmann::json> data;  // a free-form value: written with its keys sorted
    std::optional<std::string> message;

    // An "error" event: the last one a receiver sends.
    bool is_error() const { return kind == "error"; }

    static VoiceSttEvent open();
    // A text message of the service: `data` is the text read as one JSON value (surrounding
    // white space allowed, the escape of half a surrogate pair read as U+FFFD:
    // support::json_read::PeerJsonText), or absent when it is not one, with every secret the
    // program holds taken out (support::without_secrets) and nothing else changed. A value
    // nested deeper than support::kMaxJsonDepth is not relayed: the message gives the "error"
    // event of a failed read instead (service_message_too_deep_text()), and the receiver relays
    // nothing more.
    static VoiceSttEvent from_service_text(std::string_view text);
    static VoiceSttEvent closed();
    static VoiceSttEvent error(std::string description);

    // Keys in the order "kind", "data", "message"; an absent field is left out, a present
    // `data` holding null is written as null.
    nlohmann::ordered_json to_json() const;
};

// Sends "voice-stt" to every web view. A failure is logged here
// ("[voice_stt] emit failed: {}", warning) and goes no further.
void emit_voice_stt_event(const framework::App& app, const VoiceSttEvent& event);

}  // namespace kelo::voice_stt
