/*
 * Reads the connector's patient detail and appointment replies into records of optional members
 * and writes those records back as JSON. Each record has one field table, built on first use, and
 * both directions go through it. A detail body is parsed here and read through the detail table,
 * whose member readers lead on to the nested tables; an appointment list goes to page::parse,
 * which is handed the reader for one item. The small readers return nothing for a value they
 * cannot take.
 */
#include "kelo_connect/patients.hpp"

#include <fmt/format.h>

#include "kelo_connect/fields.hpp"
#include "kelo_connect/reply_json.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kelo::kelo_connect::patients {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The second text ends in a colon and a space because the parser's reason follows it directly; the
// third begins the messages about exceeded bounds.
constexpr page::Reply kPageReply{"kelo-connect-patient-appointments-last.json", "invalid patient appointments JSON: ",
                                 "patient appointments response"};

using fields::member;
using fields::text;

// Takes a pointer so that the result of reply_json::member can be passed straight in, nullptr
// included. A blank string comes back as an empty string, not as nothing, so callers test for
// both.
std::optional<std::string> trimmed_string(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(support::trim_unicode_whitespace(value->get_ref<const std::string&>()));
}

// The date with the time of day joined in: "2026-05-01" and "09:30" give
// "2026-05-01T09:30:00"; without a time the date keeps its own "T" or gains "T00:00:00".
std::optional<std::string> joined_date(const json& object) {
    const auto date = trimmed_string(reply_json::member(object, "date"));
    if (!date || date->empty()) return std::nullopt;
    // Cuts off a time the date already carries, so the join cannot add a second T:
    // "2026-05-01T08:00:00" gives "2026-05-01". Without a T, find returns npos and substr keeps
    // the whole text.
    const std::string_view day = std::string_view(*date).substr(0, date->find('T'));
    const auto time = trimmed_string(reply_json::member(object, "time"));
    if (time && !time->empty()) {
        // A separate time wins over one inside the date. Five characters are taken as hours and
        // minutes and gain seconds, so "09:30" becomes "09:30:00", while "09:30:15" is joined as
        // it stands.
        return fmt::format("{}T{}{}", day, *time, time->size() == 5 ? ":00" : "");
    }
    if (date->find('T') != std::string::npos) return date;
    return fmt::format("{}T00:00:00", day);
}

// Shared by read_address and Address::to_json. The local static is built at the first call, once
// even with several threads, so the returned reference stays valid for later calls.
const auto& address_fields() {
    using A = Address;
    static const auto table = fields::table<A>(fields::Absent::LeftOut,  //
                                               member("line1", &A::line1, text), member("line2", &A::line2, text),
                                               member("line3", &A::line3, text), member("line4", &A::line4, text),
                                               member("postcode", &A::postcode, text));
    return table;
}

const auto& phones_fields() {
    using P = Phones;
    static const auto table = fields::table<P>(fields::Absent::LeftOut,  //
                                               member("home", &P::home, text), member("work", &P::work, text),
                                               member("mobile", &P::mobile, text), member("other", &P::other, text));
    return table;
}

std::optional<Phones> read_phones(const json& value) { return phones_fields().read_if_object(value); }

const auto& summary_fields() {
    using S = PatientSummary;
    static const auto table = fields::table<S>(fields::Absent::LeftOut,  //
                                               member("id", &S::id, read_patient_identity),
                                               member("code", &S::code, text),
                                               member("firstName", &S::first_name, text),
                                               member("lastName", &S::last_name, text),
                                               member("displayName", &S::display_name, text),
                                               member("dateOfBirth", &S::date_of_birth, text),
                                               member("isInactive", &S::is_inactive, fields::boolean),
                                               member("usualDentist", &S::usual_dentist, read_provider_ref),
                                               member("usualHygienist", &S::usual_hygienist, read_provider_ref),
                                               member("phones", &S::phones, read_phones),
                                               member("email", &S::email, text),
                                               member("sex", &S::sex, text));
    return table;
}

std::optional<PatientSummary> read_summary(const json& value) { return summary_fields().read_if_object(value); }

// The five lists of the detail are passed through as arrays.
const auto& detail_fields() {
    using D = PatientDetail;
    // The nine members from payingPatient to healthFund share one reference reader, so a change to
    // read_provider_ref reaches all of them, and the summary's usual dentist and hygienist too.
    static const auto table = fields::table<D>(fields::Absent::LeftOut,  //
                                               member("summary", &D::summary, read_summary),
                                               member("homeAddress", &D::home_address, read_address),
                                               member("workAddress", &D::work_address, read_address),
                                               member("payingPatient", &D::paying_patient, read_provider_ref),
                                               member("referralPatient", &D::referral_patient, read_provider_ref),
                                               member("payor", &D::payor, read_provider_ref),
                                               member("doctor", &D::doctor, read_provider_ref),
                                               member("gdp", &D::gdp, read_provider_ref),
                                               member("ethnicity", &D::ethnicity, read_provider_ref),
                                               member("careGroup", &D::care_group, read_provider_ref),
                                               member("insuranceCompany", &D::insurance_company, read_provider_ref),
                                               member("healthFund", &D::health_fund, read_provider_ref),
                                               member("recentAppointments", &D::recent_appointments, fields::array),
                                               member("recalls", &D::recalls, fields::array),
                                               member("contacts", &D::contacts, fields::array),
                                               member("transactions", &D::transactions, fields::array),
                                               member("clinicalFlags", &D::clinical_flags, fields::array));
    return table;
}

const auto& patient_appointment_fields() {
    using P = PatientAppointment;
    // The date needs from_object because joined_date looks at two members, where the other readers
    // see one value. The time is also kept on its own, so "2026-05-01" with "09:30" fills date
    // with "2026-05-01T09:30:00" and time with "09:30".
    static const auto table = fields::table<P>(fields::Absent::LeftOut,  //
                                               member("id", &P::id, read_text_id),
                                               member("patientId", &P::patient_id, read_text_id),
                                               fields::from_object("date", &P::date, joined_date),
                                               member("time", &P::time, text),
                                               member("durationMinutes", &P::duration_minutes, read_i32),
                                               member("status", &P::status, text),
                                               member("provider", &P::provider, read_provider_ref),
                                               member("hygienist", &P::hygienist, read_provider_ref),
                                               member("room", &P::room, text),
                                               member("location", &P::location, text),
                                               member("reason", &P::reason, text),
                                               member("note", &P::note, text));
    return table;
}

}  // namespace

// Each to_json in this group runs the table its record is read with, so a member added to a table
// is both read and written.
ordered_json Address::to_json() const { return address_fields().write(*this); }

ordered_json Phones::to_json() const { return phones_fields().write(*this); }

ordered_json PatientSummary::to_json() const { return summary_fields().write(*this); }

ordered_json PatientDetail::to_json() const { return detail_fields().write(*this); }

ordered_json PatientAppointment::to_json() const { return patient_appointment_fields().write(*this); }

support::Result<PatientDetail, KeloConnectError> parse_patient_detail(std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(KeloConnectError::validation(fmt::format("invalid patient detail JSON: {}", parsed.error())));
    }
    // Uses read where nested records use read_if_object: a valid document that is not an object,
    // such as [], gives a detail with no members and no error.
    return detail_fields().read(*parsed);
}

support::Result<PatientAppointmentPage, KeloConnectError> parse_patient_appointment_page(std::string_view body) {
    // The reader for integers passed last accepts digits in a string as well as a JSON integer.
    return page::parse<PatientAppointment>(body, kPageReply, normalize_patient_appointment, read_i32);
}

std::optional<PatientAppointment> normalize_patient_appointment(const json& value) {
    return patient_appointment_fields().read_if_object(value);
}

// Brings the spellings of an id to one text, so 42, "42" and " 42 " all give "42". A boolean,
// null, array or object gives nothing, since trimmed_string refuses it.
std::optional<std::string> read_text_id(const json& value) {
    if (value.is_number()) return reply_json::compact_text(value);
    const auto trimmed = trimmed_string(&value);
    if (!trimmed || trimmed->empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::int32_t> read_i32(const json& value) {
    // Trimmed first because decimal_i32 refuses spaces: " 30 " gives 30, but "30 min" gives
    // nothing. A JSON number takes the other branch, where 30.0 fails for its fraction and
    // 2147483648 for being one past the range.
    if (value.is_string()) return reply_json::decimal_i32(support::trim_unicode_whitespace(value.get_ref<const std::string&>()));
    return reply_json::integer_i32(value);
}

std::optional<ProviderRef> read_provider_ref(const json& value) { return appointments::parse_provider_ref(value); }

std::optional<Address> read_address(const json& value) { return address_fields().read_if_object(value); }

std::optional<RecordRef> read_patient_identity(const json& value) {
    // Passes integer_i32, not read_i32, so an integer member written as the string "7" is not
    // taken as 7.
    if (value.is_object()) return appointments::record_ref_members(value, reply_json::integer_i32);
    if (value.is_number() || value.is_string()) {
        auto persisted = read_text_id(value);
        // A blank text means no identity at all, so no record is made around an empty id. The
        // number 1001 goes on as the text "1001".
        if (!persisted) return std::nullopt;
        return RecordRef::from_persisted(std::move(*persisted));
    }
    return std::nullopt;
}

}  // namespace kelo::kelo_connect::patients
