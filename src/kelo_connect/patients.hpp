// The connector's patient detail and a patient's own appointment list, read member by member.
//
// A member is taken only when it has the JSON type it expects and is otherwise absent; members
// the records do not name are dropped; only malformed JSON fails a read (a valid document that
// is not an object simply has no members). Written JSON leaves every absent member out.
//
// The identity and reference records are those of the appointments, read here by the rules of
// the patient replies (see read_patient_identity).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_connect/appointments.hpp"
#include "kelo_connect/error.hpp"
#include "kelo_connect/page.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect::patients {

using appointments::ProviderRef;
using appointments::RecordRef;

struct Address {
    std::optional<std::string> line1;
    std::optional<std::string> line2;
    std::optional<std::string> line3;
    std::optional<std::string> line4;
    std::optional<std::string> postcode;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Address&, const Address&) = default;
};

struct Phones {
    std::optional<std::string> home;
    std::optional<std::string> work;
    std::optional<std::string> mobile;
    std::optional<std::string> other;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Phones&, const Phones&) = default;
};

struct PatientSummary {
    std::optional<RecordRef> id;
    std::optional<std::string> code;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> display_name;
    std::optional<std::string> date_of_birth;  // as the connector wrote it
    std::optional<bool> is_inactive;
    std::optional<ProviderRef> usual_dentist;
    std::optional<ProviderRef> usual_hygienist;
    std::optional<Phones> phones;
    std::optional<std::string> email;
    std::optional<std::string> sex;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const PatientSummary&, const PatientSummary&) = default;
};

struct PatientDetail {
    std::optional<PatientSummary> summary;
    std::optional<Address> home_address;
    std::optional<Address> work_address;
    std::optional<ProviderRef> paying_patient;
    std::optional<ProviderRef> referral_patient;
    std::optional<ProviderRef> payor;
    std::optional<ProviderRef> doctor;
    std::optional<ProviderRef> gdp;
    std::optional<ProviderRef> ethnicity;
    std::optional<ProviderRef> care_group;
    std::optional<ProviderRef> insurance_company;
    std::optional<ProviderRef> health_fund;
    // Passed through: written back with the same elements, object members sorted by name.
    std::optional<nlohmann::json> recent_appointments;
    std::optional<nlohmann::json> recalls;
    std::optional<nlohmann::json> contacts;
    std::optional<nlohmann::json> transactions;
    std::optional<nlohmann::json> clinical_flags;

    nlohmann::ordered_json to_json() const;
};

struct PatientAppointment {
    std::optional<std::string> id;
    std::optional<std::string> patient_id;
    std::optional<std::string> date;  // the connector's date joined with its time text
    std::optional<std::string> time;  // as the connector wrote it
    std::optional<std::int32_t> duration_minutes;
    std::optional<std::string> status;
    std::optional<ProviderRef> provider;
    std::optional<ProviderRef> hygienist;
    std::optional<std::string> room;
    std::optional<std::string> location;
    std::optional<std::string> reason;
    std::optional<std::string> note;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const PatientAppointment&, const PatientAppointment&) = default;
};

// One page of a patient's own appointment list.
using PatientAppointmentPage = page::Page<PatientAppointment>;

// The body of a patient detail reply; "invalid patient detail JSON: {}" when it is not JSON.
support::Result<PatientDetail, KeloConnectError> parse_patient_detail(std::string_view body);

// The body of a patient appointments reply. A body that is not JSON logs the parse-failure
// warning (label "kelo-connect-patient-appointments-last.json") and fails with
// "invalid patient appointments JSON: {}"; past a bound of list_reply with "patient appointments
// response must hold at most 2000 items" (or values in its items, or warnings).
support::Result<PatientAppointmentPage, KeloConnectError> parse_patient_appointment_page(std::string_view body);

// One element of `items`; nothing for a value that is not an object.
std::optional<PatientAppointment> normalize_patient_appointment(const nlohmann::json& value);

// A number as its JSON text, or a string trimmed of white space (nothing when blank).
std::optional<std::string> read_text_id(const nlohmann::json& value);
// A JSON integer in the signed 32-bit range, or a text that is an optional sign and digits
// once trimmed.
std::optional<std::int32_t> read_i32(const nlohmann::json& value);
std::optional<ProviderRef> read_provider_ref(const nlohmann::json& value);
std::optional<Address> read_address(const nlohmann::json& value);
// The patient's identity: an object of identity members (integers only as JSON integers), or
// a text or number standing for `persisted` alone.
std::optional<RecordRef> read_patient_identity(const nlohmann::json& value);

}  // namespace kelo::kelo_connect::patients
