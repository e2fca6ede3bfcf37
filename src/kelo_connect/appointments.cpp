/*
 * Turns the connector's JSON into appointment records and writes them back through the same field
 * tables. A table ties a JSON key to a struct member and a reader; when the reader returns
 * nothing, the member stays absent and the rest of the record is still read. A page and a single
 * reply both reach normalize_appointment, which uses the appointment table and, through it, the
 * reference parsers. Times of every accepted shape are brought to one text form by hms, and
 * joined_date puts that text behind the date.
 */
#include "kelo_connect/appointments.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "kelo_connect/fields.hpp"
#include "kelo_connect/reply_json.hpp"
#include "support/json.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"

namespace kelo::kelo_connect::appointments {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr page::Reply kPageReply{"kelo-connect-appointments-last.json", "invalid response JSON: ", "appointments response"};

using fields::member;
using fields::text;

// Two digits are a minimum width, and no part is checked against a range: 26 hours stay "26", and
// 75 minutes are printed as "75" without a carry into the hours.
std::string hms(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
}

// Minutes since midnight as HH:MM:00; the division truncates and the remainder keeps the sign.
std::string from_minutes(std::int64_t minutes) { return hms(minutes / 60, minutes % 60, 0); }

// Empty pieces are kept and there is at least one piece, so "9::5" gives "9", "" and "5", and an
// empty text gives one empty piece. The pieces are views into the text and must not outlive it.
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

// True for an empty text as well, which normalize_time_text has to handle itself.
bool ascii_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Folds days into hours, so 1 day and 2 hours give 26. Values come straight from the reply, so an
// overflow of the 64-bit total gives nothing instead of a wrapped number.
std::optional<std::int64_t> day_hours(std::int64_t days, std::int64_t hours) {
    std::int64_t total = 0;
    if (__builtin_mul_overflow(days, 24, &total) || __builtin_add_overflow(total, hours, &total)) return std::nullopt;
    return total;
}

// A floating-point number written the usual way ("90.5", "+1e3", "inf"), with nothing around it.
std::optional<double> read_f64(std::string_view text) {
    // std::from_chars does not take a leading "+", so it is removed here. Without the second check
    // "+-5" would then be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "90 min" gives nothing; so does a number that does not
    // fit a double, such as "1e999".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An unusable value under the first spelling does not end the search; the second spelling is still
// tried.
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
        // Halves round away from zero: the text "90.5" gives 91 and "-90.5" gives -91. A value
        // beyond the 64-bit range ends at its nearest limit.
        if (number) return support::round_half_away_saturating<std::int64_t>(*number);
    }
    return std::nullopt;
}

// Tries three sources in order: a readable time text, the separate duration parts, then the total
// in minutes. For example, 1 day, 2 hours, 3 minutes and 4 seconds give "26:03:04".
std::optional<std::string> time_of_object(const json& object) {
    for (const char* key : {"time", "value", "display"}) {
        const json* m = reply_json::member(object, key);
        if (m == nullptr || !m->is_string()) continue;
        // A text that is no time, such as "9:05 AM" under "display", is passed over and the search
        // goes on.
        if (auto t = normalize_time_text(support::trim_unicode_whitespace(m->get_ref<const std::string&>()))) return t;
    }
    const std::int64_t days = duration_part(object, "days", "Days").value_or(0);
    const std::int64_t hours = duration_part(object, "hours", "Hours").value_or(0);
    const std::int64_t minutes = duration_part(object, "minutes", "Minutes").value_or(0);
    const std::int64_t seconds = duration_part(object, "seconds", "Seconds").value_or(0);
    const auto total_hours = day_hours(days, hours);
    if (!total_hours) return std::nullopt;
    // Parts that are all zero look the same as missing ones, so the total decides: hours 0 with
    // totalMinutes 555 gives "09:15:00". Zero parts with no total give nothing, while a total of 0
    // gives "00:00:00".
    if (*total_hours != 0 || minutes != 0 || seconds != 0) return hms(*total_hours, minutes, seconds);
    if (auto m = total_minutes(object)) return from_minutes(*m);
    return std::nullopt;
}

std::optional<std::string> time_of_day(const json* time) {
    if (time == nullptr) return std::nullopt;
    if (time->is_string()) return normalize_time_text(support::trim_unicode_whitespace(time->get_ref<const std::string&>()));
    if (time->is_object()) return time_of_object(*time);
    // A bare integer counts minutes since midnight: 555 is 9 * 60 + 15 and gives "09:15:00". A
    // number with a fraction part, even 555.0, is not taken, and neither is an integer beyond the
    // signed 64-bit range.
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
    // A date that is not a text is kept as its JSON text instead of being dropped.
    std::string text = date->is_string() ? date->get<std::string>() : reply_json::compact_text(*date);
    if (auto time = time_of_day(reply_json::member(object, "time"))) {
        // The separate time replaces any time in the date: "2024-03-05T00:00:00" with 555 becomes
        // "2024-03-05T09:15:00". Without a "T", find returns npos and the minimum keeps the whole
        // text.
        text.resize(std::min(text.size(), text.find('T')));
        return text + "T" + *time;
    }
    // With no usable time, a date that has its own "T" part stays as it is, and a bare date is set
    // to midnight.
    if (text.find('T') == std::string::npos) text += "T00:00:00";
    return text;
}

// A text trimmed of white space; nothing when blank.
std::optional<std::string> trimmed_text(const json& value) {
    // Numbers are not turned into text here, unlike in parse_record_ref.
    if (!value.is_string()) return std::nullopt;
    const std::string_view trimmed = support::trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The identity members; the integers read by the rule the caller gives.
auto record_ref_fields(std::optional<std::int32_t> (*read_integer)(const json&)) {
    using R = RecordRef;
    // Built anew on each call because the integer reader differs between callers; the other tables
    // are static and built once, on first use.
    return fields::table<R>(fields::Absent::LeftOut,  //
                            member("persisted", &R::persisted, text), member("siteId", &R::site_id, read_integer),
                            member("tableNumber", &R::table_number, read_integer),
                            member("recordNumber", &R::record_number, read_integer),
                            member("isBlank", &R::is_blank, fields::boolean));
}

const auto& provider_ref_fields() {
    using P = ProviderRef;
    static const auto table = fields::table<P>(fields::Absent::LeftOut,  //
                                               member("code", &P::code, text),
                                               member("displayName", &P::display_name, text));
    return table;
}

const auto& person_ref_fields() {
    using P = PersonRef;
    static const auto table = fields::table<P>(fields::Absent::LeftOut,  //
                                               member("id", &P::id, parse_record_ref),
                                               member("code", &P::code, text),
                                               member("firstName", &P::first_name, text),
                                               member("lastName", &P::last_name, text),
                                               member("displayName", &P::display_name, text));
    return table;
}

std::optional<PersonRef> parse_person_ref(const json& value) { return person_ref_fields().read_if_object(value); }

// "time" is the connector's own value, null included.
const auto& appointment_fields() {
    using A = Appointment;
    // The "date" entry is given the whole object, because joined_date needs both "date" and
    // "time".
    static const auto table = fields::table<A>(fields::Absent::LeftOut,  //
                                               member("id", &A::id, parse_record_ref),
                                               member("chartItemId", &A::chart_item_id, trimmed_text),
                                               fields::from_object("date", &A::date, joined_date),
                                               member("time", &A::time, fields::any),
                                               member("length", &A::length, json_i32),
                                               member("status", &A::status, json_i32),
                                               member("patientId", &A::patient_id, parse_record_ref),
                                               member("patient", &A::patient, parse_person_ref),
                                               member("dentist", &A::dentist, parse_provider_ref),
                                               member("hygienist", &A::hygienist, parse_provider_ref),
                                               member("bookedProvider", &A::booked_provider, parse_provider_ref),
                                               member("room", &A::room, parse_provider_ref),
                                               member("location", &A::location, parse_provider_ref),
                                               member("bookingReason", &A::booking_reason, parse_provider_ref),
                                               member("service", &A::service, text));
    return table;
}

}  // namespace

// The table cannot be built without an integer reader, so json_i32 is passed although the values
// are already parsed.
ordered_json RecordRef::to_json() const { return record_ref_fields(json_i32).write(*this); }

ordered_json ProviderRef::to_json() const { return provider_ref_fields().write(*this); }

ordered_json PersonRef::to_json() const { return person_ref_fields().write(*this); }

ordered_json Appointment::to_json() const { return appointment_fields().write(*this); }

support::Result<AppointmentPage, KeloConnectError> parse_appointment_page(std::string_view body) {
    return page::parse<Appointment>(body, kPageReply, normalize_appointment, json_i32);
}

support::Result<Appointment, KeloConnectError> parse_appointment_response(std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(KeloConnectError::validation(fmt::format("invalid appointment JSON: {}", parsed.error())));
    }
    // Nothing comes back only for a value that is not an object; an empty object passes as an
    // appointment with its members absent.
    auto appointment = normalize_appointment(*parsed);
    if (!appointment) return support::err(KeloConnectError::validation("appointment response must be an object"));
    return std::move(*appointment);
}

std::optional<Appointment> normalize_appointment(const json& value) { return appointment_fields().read_if_object(value); }

// Expects text already trimmed and accepts two forms, one with a day count in front and one
// without. Hours are not limited to 23 in either.
std::optional<std::string> normalize_time_text(std::string_view text) {
    if (text.empty()) return std::nullopt;

    const std::size_t dot = text.find('.');
    // The first "." marks days only if a ":" follows it and digits alone precede it.
    // "1.02:03:04.5" therefore has 1 day, while in "09:15:30.25" the "." comes after the last ":"
    // and belongs to the seconds.
    if (dot != std::string_view::npos && text.find(':', dot) != std::string_view::npos &&
        ascii_digits(text.substr(0, dot))) {
        // An empty day count, as in ".02:03", has passed ascii_digits and is refused here.
        if (dot == 0) return std::nullopt;
        const auto days = reply_json::decimal_i64(text.substr(0, dot));
        if (!days) return std::nullopt;
        // The condition above found a ":" after the ".", so there are at least two pieces and
        // pieces[1] exists.
        const auto pieces = split(text.substr(dot + 1), ':');
        const auto hours = reply_json::decimal_i64(pieces[0]);
        const auto minutes = reply_json::decimal_i64(pieces[1]);
        if (!hours || !minutes) return std::nullopt;
        // In this form missing or unreadable seconds count as 0, so "1.02:03" gives "26:03:00".
        // The form without days below refuses unreadable seconds.
        const std::int64_t seconds =
            pieces.size() > 2 ? reply_json::decimal_i64(whole_seconds(pieces[2])).value_or(0) : 0;
        const auto total_hours = day_hours(*days, *hours);
        if (!total_hours) return std::nullopt;
        return hms(*total_hours, *minutes, seconds);
    }

    const auto pieces = split(text, ':');
    // The count must be checked before the pieces are indexed. "9:05 AM" passes it with two pieces
    // but fails below, as "05 AM" is not a number.
    if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
    const auto hours = reply_json::decimal_i64(pieces[0]);
    const auto minutes = reply_json::decimal_i64(pieces[1]);
    if (!hours || !minutes) return std::nullopt;
    if (pieces.size() == 2) return hms(*hours, *minutes, 0);
    const auto seconds = reply_json::decimal_i64(whole_seconds(pieces[2]));
    if (!seconds) return std::nullopt;
    return hms(*hours, *minutes, *seconds);
}

// The first key with a usable value wins, even if that value is 0. A null or unreadable lower-case
// member does not hide the capitalised one: hours null with Hours "9" gives 9.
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

// Both branches give nothing outside the 32-bit range, so 2147483648 leaves the member absent and
// is never cut down to fit.
std::optional<std::int32_t> json_i32(const json& value) {
    if (value.is_string()) return reply_json::decimal_i32(value.get_ref<const std::string&>());
    return reply_json::integer_i32(value);
}

// The number 1234 and the text " 1234 " give the same identity, with persisted "1234".
std::optional<RecordRef> parse_record_ref(const json& value) {
    if (value.is_number()) return RecordRef::from_persisted(reply_json::compact_text(value));
    if (value.is_string()) {
        const std::string_view trimmed = support::trim_unicode_whitespace(value.get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return RecordRef::from_persisted(std::string(trimmed));
    }
    if (!value.is_object()) return std::nullopt;
    // An object with none of the identity's members still gives a RecordRef, one with its members
    // absent.
    return record_ref_members(value, json_i32);
}

// Does not check that the value is an object; parse_record_ref does so before it calls this.
RecordRef record_ref_members(const json& object, std::optional<std::int32_t> (*read_integer)(const json&)) {
    return record_ref_fields(read_integer).read(object);
}

std::optional<ProviderRef> parse_provider_ref(const json& value) { return provider_ref_fields().read_if_object(value); }

}  // namespace kelo::kelo_connect::appointments
