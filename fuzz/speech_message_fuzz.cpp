// The speech service's text messages as the voice bridge relays them: each becomes one
// "voice-stt" event (VoiceSttEvent::from_service_text), written as the web views receive it.
//
// Properties: a text that is one JSON value nested at most support::kMaxJsonDepth deep is a
// "message" event whose data is the value nlohmann reads (where there is nothing to redact, a
// secret or a quoted Authorization line; else a value of the same type); one nested deeper is
// the "error" event with its text; any other text is a "message" without data, or the "error" event when
// it opens more containers than the limit before its fault. The written event is one JSON
// object with "kind" first that reads back as the event. The escape of half a surrogate pair
// reads as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "support/json.hpp"
#include "support/secrets.hpp"
#include "voice_stt/event.hpp"

namespace {

using kelo::fuzz::is_one_json_value;
using kelo::fuzz::nesting_depth;
using kelo::support::kMaxJsonDepth;
using kelo::voice_stt::VoiceSttEvent;
using nlohmann::json;

void check_written(const VoiceSttEvent& event) {
    const std::string written = kelo::support::dump_compact(event.to_json());
    KELO_FUZZ_CHECK(written.rfind("{\"kind\":\"" + event.kind + "\"", 0) == 0, "the event begins with its kind: " + written);
    KELO_FUZZ_CHECK(is_one_json_value(written), "the event is written as one JSON value");
    const json back = json::parse(written);
    KELO_FUZZ_CHECK(back.size() == 1 + (event.data ? 1 : 0) + (event.message ? 1 : 0), "no field is added: " + written);
    if (event.data) KELO_FUZZ_CHECK(back.at("data") == *event.data, "the data reads back as relayed");
    if (event.message) KELO_FUZZ_CHECK(back.at("message") == *event.message, "the message reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view given = kelo::fuzz::as_text(data, size);
    const VoiceSttEvent event = VoiceSttEvent::from_service_text(given);
    // The escape of half a surrogate pair reads as U+FFFD.
    const std::string text = kelo::fuzz::with_lone_surrogates_replaced(given);
    const bool is_json = is_one_json_value(text);
    const bool too_deep = nesting_depth(text) > static_cast<int>(kMaxJsonDepth);
    if (event.is_error()) {
        KELO_FUZZ_CHECK(too_deep, "only a text nested past the limit is refused");
        KELO_FUZZ_CHECK(event.message == kelo::voice_stt::service_message_too_deep_text() && !event.data,
                        "a refused text gives the error event's own text");
    } else {
        KELO_FUZZ_CHECK(event.kind == "message" && !event.message, "a text is a message event");
        KELO_FUZZ_CHECK(event.data.has_value() == (is_json && !too_deep),
                        "data is there exactly when the text is one JSON value within the limit");
        if (event.data && kelo::support::without_secrets(text) == text) {
            KELO_FUZZ_CHECK(*event.data == json::parse(text), "the data is the value nlohmann reads");
        } else if (event.data) {
            KELO_FUZZ_CHECK(event.data->type() == json::parse(text).type(), "a redacted value keeps its type");
        }
    }
    KELO_FUZZ_CHECK(!is_json || too_deep != (event.kind == "message"), "JSON past the limit is always refused");
    check_written(event);
    return 0;
}
