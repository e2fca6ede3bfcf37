#include "kelo_connect/appointments.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "kelo_connect/reply_json.hpp"
#include "support/json.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"

namespace kelo::kelo_connect::appointments {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr page::Reply kPageReply{"kelo-connect-appointments-last.json", "invalid response JSON: ", "appointments response"};

using reply_json::member_by;
using reply_json::put;

std::string hms(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
}

// Minutes since midnight as HH:MM:00; the division truncates and the remainder keeps the sign.
std::string from_minutes(std::int64_t minutes) { return hms(minutes / 60, minutes % 60, 0); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A seconds piece counts up to its first "." ("00.1234567" is 0 seconds).
std::string_view whole_seconds(std::string_view piece) { return piece.substr(0, piece.find('.')); }

bool ascii_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::int64_t> day_hours(std::int64_t days, std::int64_t hours) {
    std::int64_t total = 0;
    if (__builtin_mul_overflow(days, 24, &total) || __builtin_add_overflow(total, hours, &total)) return std::nullopt;
    return total;
}

// A floating-point number written the usual way ("90.5", "+1e3", "inf"), with nothing around it.
std::optional<double> read_f64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> total_minutes(const json& object) {
    for (const char* key : {"totalMinutes", "TotalMinutes"}) {
        const json* m = reply_json::member(object, key);
        if (m == nullptr) continue;
        // An integer is taken exactly; only one beyond the signed range goes through a double.
        if (auto exact = reply_json::integer_i64(*m)) return exact;
        std::optional<double> number;
        if (m->is_number()) {
            number = m->get<double>();
        } else if (m->is_string()) {
            number = read_f64(m->get_ref<const std::string&>());
        }
        if (number) return support::round_half_away_saturating<std::int64_t>(*number);
    }
    return std::nullopt;
}

std::optional<std::string> time_of_object(const json& object) {
    for (const char* key : {"time", "value", "display"}) {
        const json* m = reply_json::member(object, key);
        if (m == nullptr || !m->is_string()) continue;
        if (auto t = normalize_time_text(support::trim_unicode_whitespace(m->get_ref<const std::string&>()))) return t;
    }
    const std::int64_t days = duration_part(object, "days", "Days").value_or(0);
    const std::int64_t hours = duration_part(object, "hours", "Hours").value_or(0);
    const std::int64_t minutes = duration_part(object, "minutes", "Minutes").value_or(0);
    const std::int64_t seconds = duration_part(object, "seconds", "Seconds").value_or(0);
    const auto total_hours = day_hours(days, hours);
    if (!total_hours) return std::nullopt;
    if (*total_hours != 0 || minutes != 0 || seconds != 0) return hms(*total_hours, minutes, seconds);
    if (auto m = total_minutes(object)) return from_minutes(*m);
    return std::nullopt;
}

std::optional<std::string> time_of_day(const json* time) {
    if (time == nullptr) return std::nullopt;
    if (time->is_string()) return normalize_time_text(support::trim_unicode_whitespace(time->get_ref<const std::string&>()));
    if (time->is_object()) return time_of_object(*time);
    if (time->is_number_integer() || time->is_number_unsigned()) {
        const auto minutes = reply_json::integer_i64(*time);
        if (!minutes) return std::nullopt;
        return from_minutes(*minutes);
    }
    return std::nullopt;
}

std::optional<std::string> joined_date(const json& object) {
    const json* date = reply_json::member(object, "date");
    if (date == nullptr || date->is_null()) return std::nullopt;
    std::string text = date->is_string() ? date->get<std::string>() : reply_json::compact_text(*date);
    if (auto time = time_of_day(reply_json::member(object, "time"))) {
        text.resize(std::min(text.size(), text.find('T')));
        return text + "T" + *time;
    }
    if (text.find('T') == std::string::npos) text += "T00:00:00";
    return text;
}

std::optional<std::string> trimmed_text(const json& object, std::string_view key) {
    const json* m = reply_json::member(object, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    const std::string_view trimmed = support::trim_unicode_whitespace(m->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<PersonRef> parse_person_ref(const json* value) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    PersonRef person;
    if (const json* id = reply_json::member(*value, "id")) person.id = parse_record_ref(*id);
    person.code = reply_json::string_member(*value, "code");
    person.first_name = reply_json::string_member(*value, "firstName");
    person.last_name = reply_json::string_member(*value, "lastName");
    person.display_name = reply_json::string_member(*value, "displayName");
    return person;
}

}  // namespace

ordered_json RecordRef::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "persisted", persisted);
    put(out, "siteId", site_id);
    put(out, "tableNumber", table_number);
    put(out, "recordNumber", record_number);
    put(out, "isBlank", is_blank);
    return out;
}

ordered_json ProviderRef::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "code", code);
    put(out, "displayName", display_name);
    return out;
}

ordered_json PersonRef::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "id", id);
    put(out, "code", code);
    put(out, "firstName", first_name);
    put(out, "lastName", last_name);
    put(out, "displayName", display_name);
    return out;
}

ordered_json Appointment::to_json() const {
    ordered_json out = ordered_json::object();
    put(out, "id", id);
    put(out, "chartItemId", chart_item_id);
    put(out, "date", date);
    if (time) out["time"] = support::to_ordered(*time);
    put(out, "length", length);
    put(out, "status", status);
    put(out, "patientId", patient_id);
    put(out, "patient", patient);
    put(out, "dentist", dentist);
    put(out, "hygienist", hygienist);
    put(out, "bookedProvider", booked_provider);
    put(out, "room", room);
    put(out, "location", location);
    put(out, "bookingReason", booking_reason);
    put(out, "service", service);
    return out;
}

support::Result<AppointmentPage, KeloConnectError> parse_appointment_page(std::string_view body) {
    return page::parse<Appointment>(body, kPageReply, normalize_appointment, json_i32);
}

support::Result<Appointment, KeloConnectError> parse_appointment_response(std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(KeloConnectError::validation(fmt::format("invalid appointment JSON: {}", parsed.error())));
    }
    auto appointment = normalize_appointment(*parsed);
    if (!appointment) return support::err(KeloConnectError::validation("appointment response must be an object"));
    return std::move(*appointment);
}

std::optional<Appointment> normalize_appointment(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Appointment a;
    a.id = member_by(value, "id", parse_record_ref);
    a.chart_item_id = trimmed_text(value, "chartItemId");
    a.date = joined_date(value);
    if (const json* time = reply_json::member(value, "time")) a.time = *time;
    a.length = member_by(value, "length", json_i32);
    a.status = member_by(value, "status", json_i32);
    a.patient_id = member_by(value, "patientId", parse_record_ref);
    a.patient = parse_person_ref(reply_json::member(value, "patient"));
    a.dentist = member_by(value, "dentist", parse_provider_ref);
    a.hygienist = member_by(value, "hygienist", parse_provider_ref);
    a.booked_provider = member_by(value, "bookedProvider", parse_provider_ref);
    a.room = member_by(value, "room", parse_provider_ref);
    a.location = member_by(value, "location", parse_provider_ref);
    a.booking_reason = member_by(value, "bookingReason", parse_provider_ref);
    a.service = reply_json::string_member(value, "service");
    return a;
}

std::optional<std::string> normalize_time_text(std::string_view text) {
    if (text.empty()) return std::nullopt;

    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos && text.find(':', dot) != std::string_view::npos &&
        ascii_digits(text.substr(0, dot))) {
        if (dot == 0) return std::nullopt;
        const auto days = reply_json::decimal_i64(text.substr(0, dot));
        if (!days) return std::nullopt;
        const auto pieces = split(text.substr(dot + 1), ':');
        const auto hours = reply_json::decimal_i64(pieces[0]);
        const auto minutes = reply_json::decimal_i64(pieces[1]);
        if (!hours || !minutes) return std::nullopt;
        const std::int64_t seconds =
            pieces.size() > 2 ? reply_json::decimal_i64(whole_seconds(pieces[2])).value_or(0) : 0;
        const auto total_hours = day_hours(*days, *hours);
        if (!total_hours) return std::nullopt;
        return hms(*total_hours, *minutes, seconds);
    }

    const auto pieces = split(text, ':');
    if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
    const auto hours = reply_json::decimal_i64(pieces[0]);
    const auto minutes = reply_json::decimal_i64(pieces[1]);
    if (!hours || !minutes) return std::nullopt;
    if (pieces.size() == 2) return hms(*hours, *minutes, 0);
    const auto seconds = reply_json::decimal_i64(whole_seconds(pieces[2]));
    if (!seconds) return std::nullopt;
    return hms(*hours, *minutes, *seconds);
}

std::optional<std::int64_t> duration_part(const json& object, std::string_view lower, std::string_view capitalised) {
    for (const std::string_view key : {lower, capitalised}) {
        const json* m = reply_json::member(object, key);
        if (m == nullptr) continue;
        if (auto n = reply_json::integer_i64(*m)) return n;
        if (m->is_string()) {
            if (auto n = reply_json::decimal_i64(m->get_ref<const std::string&>())) return n;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> json_i32(const json& value) {
    if (value.is_string()) return reply_json::decimal_i32(value.get_ref<const std::string&>());
    return reply_json::integer_i32(value);
}

std::optional<RecordRef> parse_record_ref(const json& value) {
    if (value.is_number()) return RecordRef::from_persisted(reply_json::compact_text(value));
    if (value.is_string()) {
        const std::string_view trimmed = support::trim_unicode_whitespace(value.get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return RecordRef::from_persisted(std::string(trimmed));
    }
    if (!value.is_object()) return std::nullopt;
    RecordRef ref;
    ref.persisted = reply_json::string_member(value, "persisted");
    ref.site_id = member_by(value, "siteId", json_i32);
    ref.table_number = member_by(value, "tableNumber", json_i32);
    ref.record_number = member_by(value, "recordNumber", json_i32);
    ref.is_blank = reply_json::bool_member(value, "isBlank");
    return ref;
}

std::optional<ProviderRef> parse_provider_ref(const json& value) {
    if (!value.is_object()) return std::nullopt;
    return ProviderRef{reply_json::string_member(value, "code"), reply_json::string_member(value, "displayName")};
}

}  // namespace kelo::kelo_connect::appointments
