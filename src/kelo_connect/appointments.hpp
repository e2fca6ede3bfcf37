// The connector's appointments, read leniently into records with a fixed JSON form.
//
// The connector sends loosely typed JSON: an id may come as a number, a text or an object, and
// the time of day as a text ("09:15", "1.02:03:04"), a number of minutes or a duration object.
// Reading never fails on a member: one of an unusable type is simply absent. Only a body that
// is not JSON (and, for a single appointment, one that is not an object) is an error.
//
// Written JSON leaves every absent member out; keys follow the declared order of the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_connect/error.hpp"
#include "kelo_connect/page.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect::appointments {

// A record identity of the practice system.
struct RecordRef {
    std::optional<std::string> persisted;
    std::optional<std::int32_t> site_id;
    std::optional<std::int32_t> table_number;
    std::optional<std::int32_t> record_number;
    std::optional<bool> is_blank;

    // An identity that is only its persisted text (read from a bare text or number).
    static RecordRef from_persisted(std::string text) {
        RecordRef ref;
        ref.persisted = std::move(text);
        return ref;
    }

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const RecordRef&, const RecordRef&) = default;
};

// A coded item with its display text: people, rooms, locations and booking reasons alike.
struct ProviderRef {
    std::optional<std::string> code;
    std::optional<std::string> display_name;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const ProviderRef&, const ProviderRef&) = default;
};

// The patient of an appointment.
struct PersonRef {
    std::optional<RecordRef> id;
    std::optional<std::string> code;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> display_name;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const PersonRef&, const PersonRef&) = default;
};

struct Appointment {
    std::optional<RecordRef> id;
    std::optional<std::string> chart_item_id;
    std::optional<std::string> date;   // the connector's date joined with the time of day
    std::optional<nlohmann::json> time;  // the connector's own value, null included
    std::optional<std::int32_t> length;
    std::optional<std::int32_t> status;
    std::optional<RecordRef> patient_id;
    std::optional<PersonRef> patient;
    std::optional<ProviderRef> dentist;
    std::optional<ProviderRef> hygienist;
    std::optional<ProviderRef> booked_provider;
    std::optional<ProviderRef> room;
    std::optional<ProviderRef> location;
    std::optional<ProviderRef> booking_reason;
    std::optional<std::string> service;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Appointment&, const Appointment&) = default;
};

// One page of a search.
using AppointmentPage = page::Page<Appointment>;

// The body of a search reply. A body that is not JSON logs the parse-failure warning (label
// "kelo-connect-appointments-last.json") and fails with "invalid response JSON: {}"; valid JSON
// that is not an object gives an empty page. Past a bound of list_reply it fails with
// "appointments response must hold at most 2000 items" (or values in its items, or warnings).
support::Result<AppointmentPage, KeloConnectError> parse_appointment_page(std::string_view body);

// The body of a single appointment read: "invalid appointment JSON: {}" when it is not JSON,
// "appointment response must be an object" when it is not an object.
support::Result<Appointment, KeloConnectError> parse_appointment_response(std::string_view body);

// One appointment; nothing when the value is not an object.
std::optional<Appointment> normalize_appointment(const nlohmann::json& value);

// A trimmed time text as HH:MM:SS: "09:15" -> "09:15:00", "1.02:03:04.5" -> "26:03:04" (a day
// count before the first "."), "9:05 AM" -> nothing.
std::optional<std::string> normalize_time_text(std::string_view text);

// One member of a duration object, under its lower-case name or else its capitalised one: an
// integer within the signed 64-bit range, or a text of an optional sign and digits.
std::optional<std::int64_t> duration_part(const nlohmann::json& object, std::string_view lower, std::string_view capitalised);

// A JSON integer within the signed 32-bit range, or a text of an optional sign and digits only.
std::optional<std::int32_t> json_i32(const nlohmann::json& value);

// A record identity from a number (its JSON text), a text (trimmed; blank gives nothing) or an
// object of the identity's members.
std::optional<RecordRef> parse_record_ref(const nlohmann::json& value);

// The identity members of an object, its integers read by `read_integer` (the patient replies
// take JSON integers only, the appointments digit texts too).
RecordRef record_ref_members(const nlohmann::json& object, std::optional<std::int32_t> (*read_integer)(const nlohmann::json&));

// A code/display reference from an object; nothing for any other value.
std::optional<ProviderRef> parse_provider_ref(const nlohmann::json& value);

}  // namespace kelo::kelo_connect::appointments
