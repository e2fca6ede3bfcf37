#include "kelo_connect/patients.hpp"

#include <fmt/format.h>

#include "kelo_connect/reply_json.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kelo::kelo_connect::patients {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr page::Reply kPageReply{"kelo-connect-patient-appointments-last.json", "invalid patient appointments JSON: ",
                                 "patient appointments response"};

using reply_json::member_by;
using reply_json::put;

std::optional<json> pass_through(const json& object, std::string_view key) {
    const json* m = reply_json::member(object, key);
    if (m == nullptr || !m->is_array()) return std::nullopt;
    return *m;
}

std::optional<Phones> read_phones(const json& value) {
    if (!value.is_object()) return std::nullopt;
    return Phones{reply_json::string_member(value, "home"), reply_json::string_member(value, "work"),
                  reply_json::string_member(value, "mobile"), reply_json::string_member(value, "other")};
}

std::optional<PatientSummary> read_summary(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PatientSummary s;
    s.id = member_by(value, "id", read_patient_identity);
    s.code = reply_json::string_member(value, "code");
    s.first_name = reply_json::string_member(value, "firstName");
    s.last_name = reply_json::string_member(value, "lastName");
    s.display_name = reply_json::string_member(value, "displayName");
    s.date_of_birth = reply_json::string_member(value, "dateOfBirth");
    s.is_inactive = reply_json::bool_member(value, "isInactive");
    s.usual_dentist = member_by(value, "usualDentist", read_provider_ref);
    s.usual_hygienist = member_by(value, "usualHygienist", read_provider_ref);
    s.phones = member_by(value, "phones", read_phones);
    s.email = reply_json::string_member(value, "email");
    s.sex = reply_json::string_member(value, "sex");
    return s;
}

std::optional<std::string> trimmed_string(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(support::trim_unicode_whitespace(value->get_ref<const std::string&>()));
}

// The date with the time of day joined in: "2026-05-01" and "09:30" give
// "2026-05-01T09:30:00"; without a time the date keeps its own "T" or gains "T00:00:00".
std::optional<std::string> joined_date(const json& object) {
    const auto date = trimmed_string(reply_json::member(object, "date"));
    if (!date || date->empty()) return std::nullopt;
    const std::string_view day = std::string_view(*date).substr(0, date->find('T'));
    const auto time = trimmed_string(reply_json::member(object, "time"));
    if (time && !time->empty()) {
        return fmt::format("{}T{}{}", day, *time, time->size() == 5 ? ":00" : "");
    }
    if (date->find('T') != std::string::npos) return date;
    return fmt::format("{}T00:00:00", day);
}

}  // namespace

ordered_json Address::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "line1", line1);
    put(out, "line2", line2);
    put(out, "line3", line3);
    put(out, "line4", line4);
    put(out, "postcode", postcode);
    return out;
}

ordered_json Phones::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "home", home);
    put(out, "work", work);
    put(out, "mobile", mobile);
    put(out, "other", other);
    return out;
}

ordered_json PatientSummary::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "id", id);
    put(out, "code", code);
    put(out, "firstName", first_name);
    put(out, "lastName", last_name);
    put(out, "displayName", display_name);
    put(out, "dateOfBirth", date_of_birth);
    put(out, "isInactive", is_inactive);
    put(out, "usualDentist", usual_dentist);
    put(out, "usualHygienist", usual_hygienist);
    put(out, "phones", phones);
    put(out, "email", email);
    put(out, "sex", sex);
    return out;
}

ordered_json PatientDetail::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "summary", summary);
    put(out, "homeAddress", home_address);
    put(out, "workAddress", work_address);
    put(out, "payingPatient", paying_patient);
    put(out, "referralPatient", referral_patient);
    put(out, "payor", payor);
    put(out, "doctor", doctor);
    put(out, "gdp", gdp);
    put(out, "ethnicity", ethnicity);
    put(out, "careGroup", care_group);
    put(out, "insuranceCompany", insurance_company);
    put(out, "healthFund", health_fund);
    put(out, "recentAppointments", recent_appointments);
    put(out, "recalls", recalls);
    put(out, "contacts", contacts);
    put(out, "transactions", transactions);
    put(out, "clinicalFlags", clinical_flags);
    return out;
}

ordered_json PatientAppointment::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "id", id);
    put(out, "patientId", patient_id);
    put(out, "date", date);
    put(out, "time", time);
    put(out, "durationMinutes", duration_minutes);
    put(out, "status", status);
    put(out, "provider", provider);
    put(out, "hygienist", hygienist);
    put(out, "room", room);
    put(out, "location", location);
    put(out, "reason", reason);
    put(out, "note", note);
    return out;
}

support::Result<PatientDetail, KeloConnectError> parse_patient_detail(std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(KeloConnectError::validation(fmt::format("invalid patient detail JSON: {}", parsed.error())));
    }
    const json& reply = *parsed;
    PatientDetail d;
    d.summary = member_by(reply, "summary", read_summary);
    d.home_address = member_by(reply, "homeAddress", read_address);
    d.work_address = member_by(reply, "workAddress", read_address);
    d.paying_patient = member_by(reply, "payingPatient", read_provider_ref);
    d.referral_patient = member_by(reply, "referralPatient", read_provider_ref);
    d.payor = member_by(reply, "payor", read_provider_ref);
    d.doctor = member_by(reply, "doctor", read_provider_ref);
    d.gdp = member_by(reply, "gdp", read_provider_ref);
    d.ethnicity = member_by(reply, "ethnicity", read_provider_ref);
    d.care_group = member_by(reply, "careGroup", read_provider_ref);
    d.insurance_company = member_by(reply, "insuranceCompany", read_provider_ref);
    d.health_fund = member_by(reply, "healthFund", read_provider_ref);
    d.recent_appointments = pass_through(reply, "recentAppointments");
    d.recalls = pass_through(reply, "recalls");
    d.contacts = pass_through(reply, "contacts");
    d.transactions = pass_through(reply, "transactions");
    d.clinical_flags = pass_through(reply, "clinicalFlags");
    return d;
}

support::Result<PatientAppointmentPage, KeloConnectError> parse_patient_appointment_page(std::string_view body) {
    return page::parse<PatientAppointment>(body, kPageReply, normalize_patient_appointment, read_i32);
}

std::optional<PatientAppointment> normalize_patient_appointment(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PatientAppointment a;
    a.id = member_by(value, "id", read_text_id);
    a.patient_id = member_by(value, "patientId", read_text_id);
    a.date = joined_date(value);
    a.time = reply_json::string_member(value, "time");
    a.duration_minutes = member_by(value, "durationMinutes", read_i32);
    a.status = reply_json::string_member(value, "status");
    a.provider = member_by(value, "provider", read_provider_ref);
    a.hygienist = member_by(value, "hygienist", read_provider_ref);
    a.room = reply_json::string_member(value, "room");
    a.location = reply_json::string_member(value, "location");
    a.reason = reply_json::string_member(value, "reason");
    a.note = reply_json::string_member(value, "note");
    return a;
}

std::optional<std::string> read_text_id(const json& value) {
    if (value.is_number()) return reply_json::compact_text(value);
    const auto trimmed = trimmed_string(&value);
    if (!trimmed || trimmed->empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::int32_t> read_i32(const json& value) {
    if (value.is_string()) return reply_json::decimal_i32(support::trim_unicode_whitespace(value.get_ref<const std::string&>()));
    return reply_json::integer_i32(value);
}

std::optional<ProviderRef> read_provider_ref(const json& value) {
    if (!value.is_object()) return std::nullopt;
    return ProviderRef{reply_json::string_member(value, "code"), reply_json::string_member(value, "displayName")};
}

std::optional<Address> read_address(const json& value) {
    if (!value.is_object()) return std::nullopt;
    return Address{reply_json::string_member(value, "line1"), reply_json::string_member(value, "line2"),
                   reply_json::string_member(value, "line3"), reply_json::string_member(value, "line4"),
                   reply_json::string_member(value, "postcode")};
}

std::optional<RecordRef> read_patient_identity(const json& value) {
    if (value.is_object()) {
        RecordRef ref;
        ref.persisted = reply_json::string_member(value, "persisted");
        ref.site_id = member_by(value, "siteId", reply_json::integer_i32);
        ref.table_number = member_by(value, "tableNumber", reply_json::integer_i32);
        ref.record_number = member_by(value, "recordNumber", reply_json::integer_i32);
        ref.is_blank = reply_json::bool_member(value, "isBlank");
        return ref;
    }
    if (value.is_number() || value.is_string()) {
        auto persisted = read_text_id(value);
        if (!persisted) return std::nullopt;
        return RecordRef::from_persisted(std::move(*persisted));
    }
    return std::nullopt;
}

}  // namespace kelo::kelo_connect::patients
