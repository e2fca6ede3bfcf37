// The connector's reply readers: the appointment page and record, the patient detail and a
// patient's appointment page, the treatment notes and a note write's reply, all from the same
// body; and the write request read strictly from the body's value.
//
// Properties: the body reader's fast path (nlohmann) and the strict reader accept the same
// bodies and read the same value; every reader accepts a body exactly when it is one JSON
// value (an object, for the readers that need one; a list reply within its bounds) and refuses
// anything after it; every record read is written as valid UTF-8 JSON. Throughout, the escape of
// half a surrogate pair reads as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "kelo_connect/appointments.hpp"
#include "kelo_connect/patients.hpp"
#include "kelo_connect/reply_json.hpp"
#include "kelo_connect/treatment_notes.hpp"
#include "support/json_value.hpp"

namespace {

namespace kc = kelo::kelo_connect;
using kelo::fuzz::is_one_json_value;
using kelo::fuzz::is_plain_json;
using kelo::fuzz::with_trailing_junk;
using nlohmann::json;

// Throws (and so fails the run) on invalid UTF-8: the records hold only text read from JSON.
template <class Json>
void check_written(const Json& value, const char* record) {
    try {
        static_cast<void>(value.dump());
    } catch (const json::exception& e) {
        kelo::fuzz::property_failed(__FILE__, __LINE__, record, std::string("a record is written as valid JSON: ") + e.what());
    }
}

// A reader of a whole body: it accepts one JSON value (an object when `needs_object`) and
// nothing else, the escape of half a surrogate pair read as U+FFFD.
template <class Parse>
void check_reader(std::string_view given, Parse parse, bool needs_object, const char* name) {
    auto read = parse(given);
    const std::string body = kelo::fuzz::with_lone_surrogates_replaced(given);
    const bool plain = is_plain_json(body);
    const bool expected = plain && (!needs_object || json::parse(body).is_object());
    if (!read) {
        // A list reply past one of its bounds (kelo_connect::list_reply) is refused although it is JSON.
        const bool past_a_bound = read.error().text().find(" must hold at most ") != std::string::npos;
        KELO_FUZZ_CHECK(!expected || past_a_bound, std::string(name) + " refuses a body it should read: " + read.error().text());
        return;
    }
    KELO_FUZZ_CHECK(is_one_json_value(body), std::string(name) + " accepts only one JSON value");
    KELO_FUZZ_CHECK(!needs_object || json::parse(body).is_object(), std::string(name) + " accepts only an object");
    KELO_FUZZ_CHECK(!parse(with_trailing_junk(given)), std::string(name) + " refuses text after the value");
    check_written(read->to_json(), name);
}

void check_body_parse(std::string_view body) {
    auto fast = kc::reply_json::parse(body);
    auto strict = kelo::support::json_read::parse(kelo::fuzz::with_lone_surrogates_replaced(body));
    KELO_FUZZ_CHECK(fast.ok() == strict.ok(),
                    fast ? "the body reader accepts what the strict reader refuses: " + strict.error().text()
                         : "the body reader refuses what the strict reader accepts: " + fast.error());
    if (fast) KELO_FUZZ_CHECK(*fast == *strict, "the body reader and the strict reader read the same value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = kelo::fuzz::as_text(data, size);
    check_body_parse(body);

    check_reader(body, [](std::string_view b) { return kc::appointments::parse_appointment_page(b); }, false,
                 "the appointment page reader");
    check_reader(body, [](std::string_view b) { return kc::appointments::parse_appointment_response(b); }, true,
                 "the appointment reader");
    check_reader(body, [](std::string_view b) { return kc::patients::parse_patient_detail(b); }, false,
                 "the patient detail reader");
    check_reader(body, [](std::string_view b) { return kc::patients::parse_patient_appointment_page(b); }, false,
                 "the patient appointment page reader");
    check_reader(body, [](std::string_view b) { return kc::treatment_notes::parse_treatment_notes_response(b); }, true,
                 "the treatment notes reader");
    check_reader(body, [](std::string_view b) { return kc::treatment_notes::parse_treatment_note_write_response(b); },
                 true, "the treatment note write reply reader");

    if (is_plain_json(body)) {
        auto request = kc::treatment_notes::read_write_request(json::parse(body));
        if (request) check_written(request->to_json(), "the treatment note write request");
    }
    return 0;
}
